// Platform words in every place the system names its platform: request fields,
// the user agent, the version record key, the staged server executable, and the
// messages that name the user's machine ("this computer", never a vendor's word).
#pragma once

#include <string_view>

#include "core/CatalogueMark.h"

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
// The personal server's name when the user gives none (sent on registration).
inline constexpr std::string_view kDefaultHomeServerName = "My Home Computer";

// Messages naming the machine, kept whole as they are the catalogue's keys: look each up
// with L().
inline constexpr const char* kGettingReadyToAcceptText =
    N_("Getting this computer ready to accept connections.");
inline constexpr const char* kConnectedToVpnText = N_("This computer is connected to a VPN");
inline constexpr const char* kSwitchToServerModeText =
    N_("This computer can connect to a VPN or host your personal server — not both at once. "
       "Disconnect and switch to server mode?");
inline constexpr const char* kStopServerToConnectText =
    N_("This computer can host your personal server or connect to a VPN — not both at once. "
       "Stop the server and connect?");
inline constexpr const char* kServerKeepsRunningText =
    N_("It will keep serving after KOVA quits, and start again with your computer.");

}  // namespace kova::platform
