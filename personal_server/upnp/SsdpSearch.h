// The SSDP side of discovery: the one search request and the reading of an answer's
// "location:" lines. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::upnp {

inline constexpr std::string_view kSsdpSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";
inline constexpr const char* kSsdpAddress = "239.255.255.250";
inline constexpr int kSsdpPort = 1900;
// Answers read per discovery, and the bytes kept of each.
inline constexpr int kSsdpMaxAnswers = 20;
inline constexpr std::size_t kSsdpAnswerCapacity = 2047;

// The non-empty "location:" values of one answer, in order, trimmed of spaces and
// tabs. Text that is not valid UTF-8 has none.
[[nodiscard]] std::vector<std::string> locationsInAnswer(std::string_view datagram);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF), as the platform's text decoding demands.
[[nodiscard]] bool isValidUtf8(std::string_view text);

}  // namespace kova::upnp
