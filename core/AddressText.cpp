/*
 * Converts address literals to binary form and back with inet_pton and inet_ntop. Both parsers
 * share one helper that turns away empty, overlong or NUL-bearing text before inet_pton sees it,
 * and the family test simply tries them in turn, IPv4 first.
 */
#include "core/AddressText.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace kova {

namespace {

// Longer texts cannot be addresses; shorter ones are copied to end in a NUL.
constexpr std::size_t kLongestText = 63;

bool parse(int family, std::string_view text, void* out) {
    if (text.empty() || text.size() > kLongestText || hasNul(text)) return false;
    // Zero-filled and one byte longer than the longest text, so the copy ends in a NUL even at 63
    // characters.
    std::array<char, kLongestText + 1> buffer{};
    std::memcpy(buffer.data(), text.data(), text.size());
    return ::inet_pton(family, buffer.data(), out) == 1;
}

}  // namespace

std::optional<in_addr> parseIpv4(std::string_view text) {
    in_addr address{};
    if (!parse(AF_INET, text, &address)) return std::nullopt;
    return address;
}

std::optional<in6_addr> parseIpv6(std::string_view text) {
    in6_addr address{};
    if (!parse(AF_INET6, text, &address)) return std::nullopt;
    return address;
}

int ipAddressFamily(std::string_view text) {
    if (parseIpv4(text)) return AF_INET;
    if (parseIpv6(text)) return AF_INET6;
    return AF_UNSPEC;
}

std::string ipv4Text(const in_addr& address) {
    // INET_ADDRSTRLEN already counts the closing NUL.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

std::string ipv6Text(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof(text));
    return text;
}

}  // namespace kova
