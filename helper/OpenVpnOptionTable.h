// Every OpenVPN option the helper knows, and what it does with each when it
// finds it in a profile: keep it (allowed), drop it (ignored: the helper sets
// it itself, or it has no effect on this platform), or refuse the whole profile.
// An option missing from the table is refused: this is an allow-list.
//
// Allowed options carry an argument rule, so that an allowed name cannot smuggle
// in a file path, a program or a line of text OpenVPN would read differently.
#pragma once

#include <span>
#include <string_view>

namespace kova::helper {

enum class OptionClass { Allowed, Ignored, Refused };

enum class ArgRule {
    Text,           // any arguments without control characters
    InlineOnly,     // key material given only as an inline block, never a path
    InlineOrNone,   // an inline block or no argument at all
    Remote,         // host [port [proto]]
    Proto,          // a client transport
    Dev,            // a tun device
    DevType,        // "tun"
    Route,          // IPv4 network [mask [gateway [metric]]]
    RouteIpv6,      // IPv6 network/bits [gateway [metric]]
    DhcpOption,     // DNS/DNS6 with bare addresses, DOMAIN/DOMAIN-SEARCH with names
    Setenv,         // the client metadata variables
    Connection,     // an inline connection block, itself checked line by line
    ProxyHostPort,  // host port, nothing that names a file or asks on the terminal
    ModeP2p,        // client mode only
    PullFilter,     // accept|ignore|reject "text"
    Numbers,        // decimal numbers
};

struct OptionRule {
    std::string_view name;
    OptionClass kind;
    ArgRule args = ArgRule::Text;
    std::string_view reason = {};  // why refused, as said to the user
};

// The rule for `name`, or nullptr for an option the helper does not know.
[[nodiscard]] const OptionRule* findOptionRule(std::string_view name);
[[nodiscard]] std::span<const OptionRule> allOptionRules();

}  // namespace kova::helper
