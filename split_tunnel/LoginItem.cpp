/*
 * Keeps the autostart entry in step with the start-at-login preference. A checkbox change stores
 * the preference first and then writes or deletes the file, while the first launch does the same
 * from the default. The entry text is built before any folder or file is touched, and a step that
 * fails is logged and ends the operation with the preference left as stored. Auto-connect is a
 * preference alone and touches no file.
 */
#include "split_tunnel/LoginItem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Files.h"
#include "core/XdgPaths.h"

namespace kova {
namespace {

// An Exec value: the path quoted as the desktop entry format asks, then escaped as a
// string value ("\\" for a backslash), with "%" doubled so it is no field code.
std::optional<std::string> execValue(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        // Where char is signed, bytes of UTF-8 text above 0x7F are negative and would fail the
        // control character test without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // A second pass is needed because the file format's own escapes are undone before the quoting
    // is read. The path /opt/a$b is "/opt/a\$b" after the first pass and "/opt/a\\$b" after this
    // one.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    return value;
}

}  // namespace

LoginItemSettings LoginItemSettings::forCurrentUser(std::string executablePath) {
    LoginItemSettings settings;
    settings.autostartDir = joinPath(xdgConfigHome(), "autostart");
    settings.executablePath = std::move(executablePath);
    return settings;
}

std::optional<std::string> autostartEntryText(const std::string& executablePath) {
    auto exec = execValue(executablePath);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=KOVA\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string LoginItem::autostartPath() const {
    return joinPath(settings_.autostartDir, settings_.appId + ".desktop");
}

void LoginItem::setLoginItemEnabled(bool enabled) {
    const std::string path = autostartPath();
    if (!enabled) {
        // A missing entry is already the wanted state, so switching off twice is no failure and
        // logs nothing.
        if (!fileExists(path)) return;
        if (std::remove(path.c_str()) != 0) {
            systemLog_.write("Failed to set login item: " + std::string(std::strerror(errno)));
            return;
        }
        systemLog_.write("Removed launch agent at " + path);
        return;
    }
    auto text = autostartEntryText(settings_.executablePath);
    if (!text) {
        systemLog_.write(
            "Failed to set login item: the program path cannot be started from an "
            "autostart entry");
        return;
    }
    if (!makeDirectories(settings_.autostartDir, 0700)) {
        systemLog_.write("Failed to set login item: cannot create " + settings_.autostartDir);
        return;
    }
    // Switching on rewrites an existing entry, so a changed program path replaces the old one.
    if (auto error = writeFileAtomically(path, *text, 0644)) {
        systemLog_.write("Failed to set login item: " + error->message);
        return;
    }
    systemLog_.write("Created launch agent at " + path);
}

void LoginItem::setupLoginItemIfNeeded() {
    defaults_.registerDefaults(Json{{"StartAtLogin", true}});
    if (defaults_.boolValue("HasLaunchedBefore", false)) return;
    // Stored before the entry is written, so a failed write is not tried again at the next launch.
    defaults_.set("HasLaunchedBefore", true);
    if (defaults_.boolValue("StartAtLogin", true)) setLoginItemEnabled(true);
}

void LoginItem::startAtLoginChanged(bool on) {
    defaults_.set("StartAtLogin", on);
    setLoginItemEnabled(on);
}

void LoginItem::autoConnectChanged(bool on) {
    defaults_.set("AutoConnect", on);
}

bool shouldAutoConnect(UserDefaults& defaults) {
    defaults.registerDefaults(Json{{"AutoConnect", false}});
    return defaults.boolValue("AutoConnect", false);
}

}  // namespace kova
