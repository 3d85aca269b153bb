// The routing a tunnel gets for the application's split mode, written as
// OpenVPN's own route directives (never taken from the profile text):
//   0 all traffic: 0.0.0.0/1 and 128.0.0.0/1 through the tunnel, and a host
//     route to the server through the old gateway ("redirect-gateway def1");
//     IPv6 likewise as ::/1 and 8000::/1 ("route-ipv6"). OpenVPN adds the IPv6
//     host route to a server it reaches over IPv6 itself, and installs these
//     routes into the tunnel device even when the server gives the tunnel no
//     IPv6: IPv6 then goes nowhere instead of beside the tunnel;
//   1 all but the listed networks: IPv4 as 0, plus each listed IPv4 network
//     through the old gateway. IPv6 is not redirected in this mode and all of
//     it stays direct: OpenVPN cannot send an IPv6 route through the old
//     gateway, so listed IPv6 exceptions could not be kept beside ::/1;
//   2 only the listed networks through the tunnel, IPv4 and IPv6.
// A listed text that is not a network in CIDR form is left out and named in
// `skipped`: one bad entry in a user's list or a curated map must not keep the
// tunnel from coming up. Only an unknown mode is refused.
// A server's pushed "redirect-gateway" is ignored in every mode: the split mode
// decides. OpenVPN applies and removes these with the tunnel, finds the old
// gateway and resolves the server, so nothing is left behind when it exits.
#pragma once

#include <string>
#include <vector>

#include "core/Error.h"

namespace kova::helper {

struct SplitRouting {
    std::vector<std::string> leadingLines;   // must precede the profile (pull filters)
    std::vector<std::string> trailingLines;  // route directives
    std::string routesText;                  // one route a line, for the "routes" report
    std::vector<std::string> skipped;        // listed texts that are no network, as given
};

[[nodiscard]] Result<SplitRouting> splitRoutingFor(int splitMode,
                                                   const std::vector<std::string>& cidrs);

}  // namespace kova::helper
