// Start at login and auto-connect. Starting at login is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop, written when on and removed when off.
// Main queue only.
#pragma once

#include <optional>
#include <string>

#include "core/SystemLog.h"
#include "core/UserDefaults.h"

namespace kova {

// The desktop application's id: the autostart entry's file name.
inline constexpr const char* kDesktopAppId = "net.kova.KOVA";

struct LoginItemSettings {
    // The autostart folder ($XDG_CONFIG_HOME/autostart).
    std::string autostartDir;
    std::string appId = kDesktopAppId;
    // The program the entry starts.
    std::string executablePath;

    [[nodiscard]] static LoginItemSettings forCurrentUser(std::string executablePath);
};

// The autostart entry's text, or nothing when the path cannot be written into one
// (a line break or another control character).
[[nodiscard]] std::optional<std::string> autostartEntryText(const std::string& executablePath);

class LoginItem {
  public:
    LoginItem(UserDefaults& defaults, SystemLog& systemLog, LoginItemSettings settings)
        : defaults_(defaults), systemLog_(systemLog), settings_(std::move(settings)) {}

    [[nodiscard]] std::string autostartPath() const;

    // Writes or removes the autostart entry; a failure goes to the system log.
    void setLoginItemEnabled(bool enabled);
    // First launch only ("HasLaunchedBefore" not yet true): registers the login item
    // when "StartAtLogin" (default true) is on. Later launches change nothing.
    void setupLoginItemIfNeeded();
    // The settings window's checkboxes.
    void startAtLoginChanged(bool on);
    void autoConnectChanged(bool on);

  private:
    UserDefaults& defaults_;
    SystemLog& systemLog_;
    LoginItemSettings settings_;
};

// "AutoConnect", false when never set.
[[nodiscard]] bool shouldAutoConnect(UserDefaults& defaults);

}  // namespace kova
