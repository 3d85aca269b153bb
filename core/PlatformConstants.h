// Platform words in every place the system names its platform: request fields,
// the user agent, the version record key, the staged server executable.
#pragma once

#include <string_view>

namespace kova::platform {

inline constexpr std::string_view kOsType = "linux";                  // device info "os_type"
inline constexpr std::string_view kUserAgentPlatform = "KOVA-Linux";  // user agent product
inline constexpr std::string_view kVersionsKey = "linux";             // key of the /versions reply
inline constexpr std::string_view kPageAnchor = "#linux";             // web page anchors
inline constexpr std::string_view kOsName = "Linux";
// "Linux %ld.%ld.%ld" (shown) and "Linux_%ld.%ld.%ld" (sent in identifiers).
inline constexpr const char* kOsVersionFormat = "Linux %ld.%ld.%ld";
inline constexpr const char* kOsVersionTokenFormat = "Linux_%ld.%ld.%ld";
inline constexpr std::string_view kServerExecutableName = "kova_linux_server";

}  // namespace kova::platform
