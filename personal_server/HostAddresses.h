// This machine's addresses as the personal server sees them: which IPv4 texts are
// private or shared, and the address of the machine on its home network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/NetworkInterfaces.h"

namespace kova {

// True for an empty or unparsable text and for 10/8, 100.64/10, 172.16/12, 169.254/16,
// 192.168/16 and 127/8.
[[nodiscard]] bool KOVAIsPrivateIPv4(std::string_view text);

// True when the whole text is a dotted IPv4 address.
[[nodiscard]] bool isIPv4Text(std::string_view text);

// The first address of the user's own network, by the rule the local-network routes
// use (an up, non-loopback, non-point-to-point physical LAN device); none when there
// is none or the enumeration failed.
[[nodiscard]] std::optional<std::string> lanIPv4(
    const std::optional<std::vector<InterfaceAddress>>& addresses);

}  // namespace kova
