// Values shared across the application: connection, mode, profile and helper
// states, message kinds, split mode and the personal-server host state. They are
// plain integers on the wire and in storage, so each is an enum with fixed values.
#pragma once

#include "core/Json.h"

namespace kova {

enum class ConnectionState : int {
    Disconnected = 0,
    Connecting = 1,
    GettingReady = 2,
    Connected = 3
};

enum class UIMode : int { Client = 0, Server = 1 };

enum class ProfileState : int { None = 0, Restoring = 1, Testing = 2, Account = 3, Imported = 4 };

// What the VPN helper reports through vpnStateDidChange; other codes are ignored.
enum class HelperStateCode : int { Down = 0, Connecting = 1, Up = 2, DownAlt = 3 };

// How the main window renders a message line.
enum class MessageKind : int { Plain = 0, Upper = 1, GreenUpper = 2, OrangeUpper = 3, Red = 4 };

enum class SplitMode : int { Off = 0, Bypass = 1, OnlyListed = 2 };

enum class HostState : int { Stopped = 0, Starting = 1, Running = 2, Failed = 3 };

enum class LanAccessMode : int { None = 0, Owner = 1, All = 2 };

template <class E>
constexpr int toInt(E e) {
    return static_cast<int>(e);
}

}  // namespace kova
