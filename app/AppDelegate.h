// The application controller: one instance for the life of the process, owner of
// nearly all application state. Everything here runs on the main queue; completions
// from other threads hop to it before they touch state. Its operations are spread
// over several files, one per concern; collaborators are passed in through AppPorts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AlertPresenter.h"
#include "app/AppLog.h"
#include "app/HelperClient.h"
#include "app/MainWindowView.h"
#include "app/SettingsStore.h"
#include "app/SharedTypes.h"
#include "app/StatusMenu.h"
#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"

namespace kova {

// What the controller needs from outside. References must outlive the controller.
struct AppPorts {
    MainQueue& queue;
    UserDefaults& defaults;
    SystemLog& systemLog;
    StatusMenu& statusMenu;
    AlertPresenter& alerts;
    // Builds the main window on first show; it is kept afterwards.
    std::function<std::unique_ptr<MainWindowView>()> makeMainWindow;
    // Per-user data folder ($XDG_DATA_HOME); the application folder is "KOVA" in it.
    std::string dataHome;
    // The VPN helper client, created once at the composition root; none in tests
    // that do not reach the helper.
    HelperClient* helperClient = nullptr;
};

class AppDelegate {
  public:
    explicit AppDelegate(AppPorts ports);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- Settings store and application files ----
    std::string applicationSupportDirectory() const {
        return settings_.applicationSupportDirectory();
    }
    std::string settingsPath() const { return settings_.settingsPath(); }
    std::string savedProfilePath() const { return settings_.savedProfilePath(); }
    Json loadSettings() const { return settings_.loadSettings(); }
    void saveSettings(const Json& settings) const { settings_.saveSettings(settings); }
    std::optional<Json> getSetting(const std::string& key) const {
        return settings_.getSetting(key);
    }
    void updateSetting(const std::string& key, const std::optional<Json>& value) const {
        settings_.updateSetting(key, value);
    }
    void appendLog(const std::string& message) { log_.appendLog(message); }
    // Logs the message and shows it as the window's plain message.
    void setConnectionStatus(const std::string& message);

    // ---- Main window ----
    // Creates the window on first use, then shows it.
    void showMainWindow();
    // The window once created, else none.
    MainWindowView* mainWindow() const { return window_.get(); }

    // ---- Connection controller entry points ----
    // Other concerns (helper installation, discovery, probing) call these; the
    // connection controller gives them their full behaviour.
    void transitionToState(ConnectionState state, const std::optional<std::string>& errorInfo);
    void connect();
    void disconnect();
    void autoConnectIfEnabled();

    // ---- VPN helper installation and readiness ----
    void checkAndInstallHelper();
    void verifyHelperReadyWithRetries(int retries, std::function<void()> onFailure);
    void installHelper();
    void repairUnresponsiveHelper();
    void showRepairFailedAlert();
    void helperBecameReady();
    void continueWithHelperUnavailable();

    // ---- Data model (main queue only) ----
    ConnectionState connectionState = ConnectionState::Disconnected;
    UIMode uiMode = UIMode::Client;
    ProfileState profileState = ProfileState::None;

    std::optional<std::string> authToken;
    std::optional<std::string> userEmail;
    std::optional<std::string> userName;

    std::optional<std::string> configContent;
    std::optional<std::string> configName;
    bool usingCustomProfile = false;
    bool usingServerProfile = false;

    std::optional<Json> cachedIdentity;
    std::optional<Json> cachedDirectory;
    std::optional<ServerRecord> currentServer;
    std::optional<long long> selectedServerId;
    Json rankedServers = Json::array();

    Json probeResults = Json::object();
    std::optional<SystemTime> probeDate;
    bool probing = false;

    std::optional<SystemTime> lastDirectoryFetchAttempt;
    bool fetchingDirectory = false;

    std::optional<std::string> importedFileName;
    std::optional<SystemTime> importedDate;
    Json importedServers = Json::array();

    std::optional<Json> pendingSwitchProfile;
    int connectRetryCount = 0;
    int gettingReadyCycleCount = 0;
    bool lastConnectionFailed = false;
    std::optional<std::string> lastErrorMessage;
    bool userInitiatedDisconnect = false;
    bool userWantsDisconnected = false;

    std::optional<SteadyTime> connectAttemptDate;
    std::optional<SteadyTime> gettingReadyStartDate;
    std::optional<SteadyTime> sessionStartDate;
    std::optional<std::string> verificationResult;

    bool networkAvailable = true;
    bool systemIsSleeping = false;
    bool wasActiveBeforeSleep = false;
    bool needsProfileRefresh = false;

    bool helperReady = false;
    bool helperReinstallTried = false;
    bool launchSequenceStarted = false;
    bool helperCheckStarted = false;
    bool autoConnectDone = false;

    bool appWasFrontmost = false;
    bool focusOwedBack = false;

    TaskHandle trafficTimer;

    bool updateAvailable = false;
    std::optional<std::string> updateNotesURL;
    std::optional<Json> pendingUpdateInfo;

    // ---- Collaborators ----
    MainQueue& queue() const { return ports_.queue; }
    UserDefaults& defaults() const { return ports_.defaults; }
    StatusMenu& statusMenu() const { return ports_.statusMenu; }
    AlertPresenter& alerts() const { return ports_.alerts; }
    HelperClient* helperClient() const { return ports_.helperClient; }

  private:
    AppPorts ports_;
    SettingsStore settings_;
    AppLog log_;
    std::unique_ptr<MainWindowView> window_;
};

}  // namespace kova
