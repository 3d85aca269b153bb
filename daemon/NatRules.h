// The packet-filter side of hosting: the nftables table the daemon owns (NAT of the
// VPN subnet, the private ranges and the allowed-clients set), the texts that load,
// update and remove it, and the tools' paths. Pure text; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::daemon {

inline constexpr std::string_view kVpnSubnet = "10.8.0.0/24";
// One text, comma and space separated, as the script and the ruleset use it.
inline constexpr std::string_view kPrivateRanges =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 100.64.0.0/10, 224.0.0.0/4";
inline constexpr std::string_view kAllowedSet = "kova_lan_ok";
inline constexpr std::string_view kPrivateSet = "kova_private";
// Our own table: loading and removing it never touches the system's rules.
inline constexpr std::string_view kNftTable = "kova_server";

inline constexpr const char* kNftPath = "/usr/sbin/nft";
inline constexpr const char* kConntrackPath = "/usr/sbin/conntrack";
inline constexpr const char* kSysctlPath = "/usr/sbin/sysctl";
inline constexpr std::string_view kForwardingKey = "net.ipv4.ip_forward";

// The six ranges in their order.
[[nodiscard]] std::vector<std::string> privateRangeList();

// True for a name the kernel could give an interface (1-15 characters, no quotes,
// spaces or slashes), so it can be placed inside the ruleset text.
[[nodiscard]] bool isInterfaceName(std::string_view name);

// True for a dotted address inside the VPN subnet ("10.8.0.6"), the only client
// addresses that may enter an nft command.
[[nodiscard]] bool isVpnClientAddress(std::string_view address);

// The whole table for `nft -f -`, masquerading out of `extInterface` (which must pass
// isInterfaceName). Replaces an earlier copy of the table in the same transaction.
[[nodiscard]] std::string nftRulesetText(std::string_view extInterface);

// One transaction: empty the allowed set, then add every given address at once.
[[nodiscard]] std::string nftAllowedSetText(const std::vector<std::string>& allowed);

// Removes our table and nothing else.
[[nodiscard]] std::vector<std::string> nftDeleteTableArgs();

// The kills of the denied clients' connections into the private ranges. Each kill of
// conntrack walks the whole connection table (milliseconds each, even when empty), so
// one listing of the subnet's connections says which address and range pairs hold any,
// and only those are killed, in one run that reads its commands on standard input.
[[nodiscard]] std::vector<std::string> conntrackListSubnetArgs();
[[nodiscard]] std::vector<std::string> conntrackBatchArgs();
// From that listing: "-D -s ADDRESS -d RANGE" a line for each of `denied` (VPN client
// addresses, already checked) and each private range it has a connection into, in the
// order of `denied` and of the ranges. Empty when there is nothing to kill.
[[nodiscard]] std::string conntrackKillBatch(std::string_view listing,
                                             const std::vector<std::string>& denied);

}  // namespace kova::daemon
