/*
 * Decides whether a URL may be followed by taking it apart by hand and accepting only one narrow
 * form. parseRouterUrl checks scheme, host and port in that order and stops at the first failure,
 * recording the reason. checkLocation builds on it and adds the private range and sender tests, so
 * it reports those only for a URL that parsed. The code keeps no state.
 */
#include "personal_server/upnp/RouterAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

#include "api/HttpUrl.h"

namespace kova::upnp {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The address when `text` is a dotted quad exactly as inet_ntop writes it (no leading
// zeros, no shortened or numeric forms that resolvers read differently).
std::optional<std::uint32_t> dottedQuad(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    const std::string s(text);
    in_addr address{};
    if (::inet_pton(AF_INET, s.c_str(), &address) != 1) return std::nullopt;
    char back[INET_ADDRSTRLEN] = {};
    // Writing the address back and comparing catches any spelling that inet_pton accepts but
    // inet_ntop would not produce.
    if (!::inet_ntop(AF_INET, &address, back, sizeof back) || s != back) return std::nullopt;
    // Host byte order puts the first octet in the top byte, which the shifts in isPrivateIPv4 rely
    // on.
    return ntohl(address.s_addr);
}

}  // namespace

bool isPrivateIPv4(std::string_view text) {
    const auto a = dottedQuad(text);
    if (!a) return false;
    return (*a >> 24) == 10 || (*a >> 20) == ((172u << 4) | 1) || (*a >> 16) == ((192u << 8) | 168);
}

std::optional<RouterUrl> parseRouterUrl(std::string_view url, UrlVerdict* verdict) {
    auto fail = [verdict](UrlVerdict v) -> std::optional<RouterUrl> {
        if (verdict) *verdict = v;
        return std::nullopt;
    };
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || !equalsIgnoringCase(url.substr(0, colon), "http")) {
        return fail(UrlVerdict::NotHttp);
    }
    const auto rest = url.substr(colon + 3);
    // Without a path, query or fragment this is npos, and substr then takes the whole rest as the
    // authority.
    const auto authorityEnd = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, authorityEnd);
    RouterUrl parts;
    parts.scheme = std::string(url.substr(0, colon));
    const auto portColon = authority.find(':');
    const auto host = authority.substr(0, portColon);
    if (!dottedQuad(host)) return fail(UrlVerdict::NotIPv4Literal);
    parts.host = std::string(host);
    if (portColon != std::string_view::npos) {
        const auto digits = authority.substr(portColon + 1);
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // from_chars stops at the first character that is not a digit, so the end pointer must
        // reach the end of the text: "80@x" parses as 80 but is refused. "65536" fits an unsigned
        // and falls to the range test.
        if (digits.empty() || digits.size() > 5 || ec != std::errc() ||
            end != digits.data() + digits.size() || port < 1 || port > 65535) {
            return fail(UrlVerdict::BadPort);
        }
        parts.port = std::to_string(port);
    }
    // The whole URL must also be one that the HTTP client reads the same way.
    const auto checked = parseHttpUrl(std::string(url));
    if (!checked || checked->host != parts.host) return fail(UrlVerdict::Malformed);
    if (verdict) *verdict = UrlVerdict::Accepted;
    return parts;
}

UrlVerdict checkLocation(std::string_view url, std::optional<std::string_view> sender) {
    UrlVerdict verdict = UrlVerdict::Accepted;
    const auto parts = parseRouterUrl(url, &verdict);
    if (!parts) return verdict;
    if (!isPrivateIPv4(parts->host)) return UrlVerdict::NotPrivate;
    // Plain text comparison is enough when the sender is in inet_ntop form, since the host has
    // already been held to that same spelling.
    if (sender && *sender != parts->host) return UrlVerdict::NotSender;
    return UrlVerdict::Accepted;
}

const char* describe(UrlVerdict verdict) {
    switch (verdict) {
        case UrlVerdict::Accepted:
            return "accepted";
        case UrlVerdict::NotHttp:
            return "not plain http";
        case UrlVerdict::NotIPv4Literal:
            return "host is not an IPv4 literal";
        case UrlVerdict::BadPort:
            return "port outside 1-65535";
        case UrlVerdict::NotPrivate:
            return "address is not private";
        case UrlVerdict::NotSender:
            return "host is not the answer's sender";
        case UrlVerdict::Malformed:
            return "malformed URL";
    }
    return "rejected";
}

}  // namespace kova::upnp
