// Checks a VPN profile against the option allow-list and turns it into the
// text the helper hands to OpenVPN: only allowed options, each rewritten in one
// unambiguous form, so that nothing in the profile can be read by OpenVPN in a
// way the check did not see. Refusals name the option and say why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/OpenVpnConfigParser.h"

namespace kova::helper {

struct FilteredProfile {
    // Allowed ones, in profile order except that connection blocks come last.
    std::vector<ConfigDirective> directives;
    std::vector<std::string> ignored;  // names dropped, for the log
    // In the order of `directives`, as OpenVPN reads them.
    std::vector<std::string> dnsServers;  // "dhcp-option DNS"/"DNS6" addresses
    std::vector<std::string> dnsDomains;  // "dhcp-option DOMAIN"/"DOMAIN-SEARCH"
    bool asksForCredentials = false;      // "auth-user-pass" without an inline block
    // Options found in connection blocks that OpenVPN accepts only outside them;
    // while filtering only: they end up in `directives` before the first block.
    std::vector<ConfigDirective> lifted;
};

[[nodiscard]] Result<FilteredProfile> filterProfile(std::string_view text);

// The directives as configuration text, one option a line, arguments quoted.
// Fails when a line would be longer than OpenVPN reads whole.
[[nodiscard]] Result<std::string> renderDirectives(const std::vector<ConfigDirective>& directives);

// True for a bare IPv4 or IPv6 address (no port, brackets, zone or prefix).
[[nodiscard]] bool isBareAddress(std::string_view text);

}  // namespace kova::helper
