// Every OpenVPN option the root services know, in two columns. The client
// column says what the VPN helper does with each when it finds it in a profile:
// keep it (allowed), drop it (ignored: the helper sets it itself, or it has no
// effect on this platform), or refuse the whole profile. The server column says
// what the server daemon accepts in the server configuration it is sent.
// An option missing from the table is refused by both: this is an allow-list.
//
// Allowed options carry an argument rule, so that an allowed name cannot smuggle
// in a file path, a program or a line of text OpenVPN would read differently.
#pragma once

#include <span>
#include <string_view>

namespace kova {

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

// What the server daemon accepts: OpenVPN runs there as root with the daemon's own
// learn-address script, so nothing may run a program, load code, move OpenVPN out of
// the server folder or reach a file outside the folders named here.
enum class ServerArg {
    Refused,
    Text,        // any arguments without control characters, no inline block
    Numbers,     // decimal numbers
    KeyFile,     // an inline block, or a file in "keys/" (plus a 0/1 key direction)
    OutputFile,  // a file in "logs/" (plus decimal numbers, such as a status interval)
};

struct OptionRule {
    std::string_view name;
    OptionClass kind;
    ArgRule args = ArgRule::Text;
    std::string_view reason = {};  // why refused, as said to the user
    ServerArg server = ServerArg::Refused;
};

// The rule for `name`, or nullptr for an option the helper does not know.
[[nodiscard]] const OptionRule* findOptionRule(std::string_view name);
[[nodiscard]] std::span<const OptionRule> allOptionRules();

}  // namespace kova
