// Address literals read from text that came from outside (a list entry, a route,
// a router reported by the system, a profile's option). inet_pton reads a C
// string: a text with a NUL inside would be read up to the NUL while the caller
// keeps the rest, so a list entry could become a route and a router line could
// carry a directive. Every such text is parsed here, where a NUL anywhere
// refuses it.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

namespace kova {

// True when `text` holds a NUL anywhere.
[[nodiscard]] inline bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The whole of `text` as an IPv4 or IPv6 address, or nothing.
[[nodiscard]] std::optional<in_addr> parseIpv4(std::string_view text);
[[nodiscard]] std::optional<in6_addr> parseIpv6(std::string_view text);

// AF_INET or AF_INET6 when the whole of `text` is such an address, else AF_UNSPEC.
[[nodiscard]] int ipAddressFamily(std::string_view text);

// The usual text of an address ("192.0.2.1", "2001:db8::1").
[[nodiscard]] std::string ipv4Text(const in_addr& address);
[[nodiscard]] std::string ipv6Text(const in6_addr& address);

}  // namespace kova
