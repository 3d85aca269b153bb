// Which router URLs the mapper follows. Any host on the home network can answer an
// SSDP search, so a description is fetched only from a plain-http URL whose host is
// a literal private IPv4 address equal to the answer's sender, and SOAP goes only to
// that same host. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::upnp {

struct RouterUrl {
    std::string scheme;  // as written, "http" in any case
    std::string host;    // dotted-quad IPv4
    std::string port;    // decimal 1-65535 when written, else empty
};

enum class UrlVerdict {
    Accepted,
    NotHttp,
    NotIPv4Literal,
    BadPort,
    NotPrivate,
    NotSender,
    Malformed
};

// "http://a.b.c.d[:port][/...]" with nothing else in the authority; none otherwise.
// `verdict` (optional) says why not.
[[nodiscard]] std::optional<RouterUrl> parseRouterUrl(std::string_view url,
                                                      UrlVerdict* verdict = nullptr);

// A description URL the mapper may fetch: a router URL on a private address, and,
// when `sender` is given, on that very address.
[[nodiscard]] UrlVerdict checkLocation(std::string_view url,
                                       std::optional<std::string_view> sender = std::nullopt);

// A short reason for a log line.
[[nodiscard]] const char* describe(UrlVerdict verdict);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16, given as a dotted quad.
[[nodiscard]] bool isPrivateIPv4(std::string_view dottedQuad);

}  // namespace kova::upnp
