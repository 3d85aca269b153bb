// What the main window asks of the rest of the application: the controller's
// operations behind its switch, form, buttons and menus, and the few things it reads
// (connection state, e-mail, the web site). Main thread only; the login completion may
// arrive on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/SharedTypes.h"
#include "discovery/ServerRecord.h"

namespace kova {

// The personal server as the window's server face shows it.
struct PersonalServerStatus {
    HostState hostState = HostState::Stopped;
    bool busy = false;
    std::string busyTitle;
    bool stopping = false;
    bool configured = false;
    // 2: not reachable from outside.
    int reachability = 0;
    long connectedClients = 0;
    std::optional<std::string> publishedIPv4;
    std::string lastError;
};

class MainWindowActions {
  public:
    virtual ~MainWindowActions() = default;

    [[nodiscard]] virtual ConnectionState connectionState() const = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    using LoginCompletion = std::function<void(bool ok, std::optional<std::string> message)>;
    virtual void performLogin(const std::string& email, const std::string& password,
                              LoginCompletion completion) = 0;
    virtual void requestLogout() = 0;
    virtual void exitTestMode() = 0;
    virtual void loadTestProfile() = 0;
    virtual void loadProfileFromFile() = 0;
    virtual void confirmAndImportURL(const std::string& path) = 0;
    virtual void selectServer(const ServerRecord& server) = 0;
    virtual void refreshDirectoryIfStale() = 0;
    virtual void refreshServersRequested() = 0;
    virtual void showSettings() = 0;
    virtual void openMyAccount() = 0;
    virtual void checkForUpdatesManual() = 0;
    virtual void showAbout() = 0;
    virtual void requestUIMode(UIMode mode) = 0;
    virtual void showPersonalServer() = 0;
    // Leaves the application (with no tray the window's menu is the way out).
    virtual void quitApp() = 0;

    [[nodiscard]] virtual std::optional<std::string> userEmail() const = 0;
    [[nodiscard]] virtual std::optional<std::string> storedEmail() const = 0;
    [[nodiscard]] virtual std::optional<std::string> storedPassword() const = 0;
    // The web site's base address, without a trailing "/".
    [[nodiscard]] virtual std::string siteURL() const = 0;
    virtual void openURL(const std::string& url) = 0;
    [[nodiscard]] virtual bool boolDefault(const std::string& key) const = 0;
    virtual void setBoolDefault(const std::string& key, bool value) = 0;

    [[nodiscard]] virtual PersonalServerStatus personalServerStatus() const = 0;
    virtual void startPersonalServer() = 0;
    virtual void stopPersonalServer() = 0;
    virtual void refreshPersonalServerStatus() = 0;
};

}  // namespace kova
