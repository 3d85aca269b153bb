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

#include "account/KeychainHelper.h"
#include "account/SecretStore.h"
#include "account/SessionEndpoints.h"
#include "app/AlertPresenter.h"
#include "app/AppLog.h"
#include "app/FileChooser.h"
#include "app/GeoService.h"
#include "app/HelperClient.h"
#include "app/MainWindowView.h"
#include "app/NetworkReachability.h"
#include "app/PersonalServerHosting.h"
#include "app/SettingsStore.h"
#include "app/SharedTypes.h"
#include "app/SleepWakeMonitor.h"
#include "app/SplitTunnelSettings.h"
#include "app/StatusMenu.h"
#include "app/UrlOpener.h"
#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "discovery/DirectoryCache.h"
#include "discovery/ProbeResult.h"

namespace kova {

class DeviceIdentity;
class DirectoryEndpoints;
class EventReporter;
class ServerProber;
class UpdateSource;
class PackageInstaller;
class PrivateUpdateFolder;
class UrlOpener;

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
    // Server discovery, created once at the composition root; none in tests that do
    // not reach the backend, the event reporter or the device identity.
    DirectoryEndpoints* directoryEndpoints = nullptr;
    EventReporter* eventReporter = nullptr;
    DeviceIdentity* deviceIdentity = nullptr;
    // The shipped "directory-seed.json", none when the build has none.
    std::optional<std::string> directorySeedPath = std::nullopt;
    // The VPN helper client, created once at the composition root; none in tests
    // that do not reach the helper.
    HelperClient* helperClient = nullptr;
    // The personal server, the split-tunnel choices and the backend's view of this
    // machine's address; none means not hosting, no split tunnel, and no answer.
    PersonalServerHosting* personalServer = nullptr;
    SplitTunnelSettings* splitTunnel = nullptr;
    GeoService* geo = nullptr;
    // Measures the servers a few at a time; none means no probe runs.
    ServerProber* prober = nullptr;
    // Updates: where versions and packages come from (none: every check fails), who
    // installs a checked package and who opens web pages (none: nothing is handed on).
    UpdateSource* updateSource = nullptr;
    PackageInstaller* packageInstaller = nullptr;
    UrlOpener* urlOpener = nullptr;
    // The user's Downloads folder, none when there is none; unset means the XDG lookup.
    std::function<std::optional<std::string>()> downloadsFolder = nullptr;
    // The user's secret store; none means nothing outlives the run (as without a
    // Secret Service).
    SecretStore* secretStore = nullptr;
    // Sign-in, session refresh and web sign-in tokens; none in tests that do not sign in.
    SessionEndpoints* sessionEndpoints = nullptr;
    // The import command's file chooser; none means the command does nothing.
    FileChooser* fileChooser = nullptr;
    // System events; none means the network counts as always available and no sleep
    // is ever seen.
    NetworkReachability* reachability = nullptr;
    SleepWakeMonitor* sleepWake = nullptr;
    // Ends the application (the event loop stops); none in tests that never quit.
    std::function<void()> terminate = nullptr;
    // Called when the tunnel comes up or goes down, before anything is asked of the
    // backend over the new path: connections kept open to the backend were made over
    // the old one, and their packets would now leave with a source address the new
    // path never answers. The composition root drops them; none keeps them.
    std::function<void()> networkPathChanged = nullptr;
};

class AppDelegate final : public HelperClientDelegate {
  public:
    explicit AppDelegate(AppPorts ports);
    ~AppDelegate() override;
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

    // ---- Launch, application events and commands (AppDelegateLaunch.cpp) ----
    void applicationDidFinishLaunching();
    // Dock click or a second start: shows the window when none is visible; always yes.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // The application lives on in the tray.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // The application is about to end without a question (the session ends, a signal):
    // a tunnel is asked down first. `proceed` runs once, on the main queue, when the
    // helper has answered, after kQuitDisconnectBound, or at once with nothing up.
    void applicationShouldTerminate(std::function<void()> proceed);
    // How long a quit waits for the helper's answer to its disconnect request.
    static constexpr Duration kQuitDisconnectBound = std::chrono::seconds(3);
    void startStartupNetworkStages();
    void runStartupNetworkStages();
    // A session token still in the settings file moves to the secret store; the token
    // when one was found there, else none.
    std::optional<std::string> migrateAuthTokenFromSettings();
    void toggleConnection();
    void closeMainWindow();
    void showDetails() { showMainWindow(); }
    void showLog();
    void quitApp();
    void terminate();

    // ---- Main window ----
    // Creates the window on first use, then shows it.
    void showMainWindow();
    // The window once created, else none.
    MainWindowView* mainWindow() const { return window_.get(); }

    // ---- Connection state machine (AppDelegateConnection.cpp) ----
    void connect();
    void performConnect();
    void disconnect();
    // The only way the connection state changes.
    void transitionToState(ConnectionState state, const std::optional<std::string>& errorInfo);
    // The tunnel went down or an attempt failed, with the helper's message; `refused`
    // when the helper turned the configuration itself down (never retried).
    void handleHelperDisconnected(const std::optional<std::string>& message, bool refused = false);
    void updateUIForCurrentState(const std::optional<std::string>& message);
    [[nodiscard]] std::string failedToConnectMessage() const;
    // Milliseconds since the attempt began, -1 when none did.
    [[nodiscard]] long long attemptElapsedMs() const;
    // Whole seconds since the state became Connected, -1 when it never did.
    [[nodiscard]] long long connectedSeconds() const;
    [[nodiscard]] static std::string errorOrUnknown(const std::optional<std::string>& message);
    // HelperClientDelegate: state reports, loss and restoration, on the main queue.
    void helperClient(HelperClient& client, int state, const Json& info) override;
    void helperClientConnectionLost(HelperClient& client) override;
    void helperClientConnectionRestored(HelperClient& client) override;
    // Maps the helper's status onto the connection state, then runs `completion`.
    void syncStateWithHelper(std::function<void()> completion);
    [[nodiscard]] bool shouldAutoConnect() const;
    void autoConnectIfEnabled();
    // Sound hooks: no sound is played.
    void playConnectSound() {}
    void playDisconnectSound() {}

    // ---- Connection verification (AppDelegateVerification.cpp) ----
    void fetchGeoInfo();
    [[nodiscard]] bool apiBaseIsLocalDev() const;
    void fetchGeoInfoWithRetry(int attempt);
    void scheduleGeoRetry(int attempt);
    void failVerificationReason(const std::string& reason, const std::string& message);
    [[nodiscard]] std::optional<std::string> localizedCountryNameForCode(
        const std::optional<std::string>& code) const;

    // ---- Probing (AppDelegateProbing.cpp) ----
    void refreshServerProbe();

    // ---- Imported profiles (AppDelegateImport.cpp, AppDelegateSavedImport.cpp) ----
    // A file opened with the application: false when it is not a profile file.
    bool applicationOpenFile(const std::string& path);
    void confirmAndImportURL(const std::optional<std::string>& path);
    void loadProfileFromFile();
    void loadProfileFromURL(const std::string& path);
    // Steps shared by an import and a restore: the loaded text (unscrambled) becomes the
    // configuration and its servers are published.
    void applyLoadedProfile(const std::string& plain, const std::string& name, bool restoring);
    void publishImportedProfiles(const std::optional<Json>& entries,
                                 const std::optional<std::string>& singleConfig,
                                 const std::string& fileName);
    void connectWithImported();
    [[nodiscard]] bool hasSavedImportedProfile() const;
    void loadSavedImportedProfile();
    void deleteSavedImportedProfile();

    // ---- System events (AppDelegateSystemEvents.cpp) ----
    void setupReachability();
    void updateReachability(bool available);
    void handleNetworkLost();
    void handleNetworkRestored();
    void setupSleepWakeNotifications();
    void handleWillSleep();
    void handleDidWake();
    // While a tunnel is up or being made the system's sleep is held back, so that the
    // will-sleep disconnect reaches the helper first; the hold goes once the helper
    // answered it, or after this bound (logind's own limit is 5 s by default).
    static constexpr Duration kSleepHoldBound = std::chrono::seconds(4);
    // After wake, how long a reconnect waits for the tunnel of before the sleep to be
    // reported down.
    static constexpr Duration kSleepTeardownBound = std::chrono::seconds(5);
    void setupWindowVisibilityNotifications();
    // The desktop shell calls this when the main window's visibility changed.
    void handleOcclusionStateChange();
    void watchForSystemPrompts();

    // ---- The account's secrets ----
    const KeychainHelper& keychain() const { return keychain_; }

    // ---- Session lifecycle (AppDelegateSession.cpp) ----
    // `completion` runs once, on the main queue: ok, or the message for the form.
    using LoginCompletion = std::function<void(bool ok, std::optional<std::string> message)>;
    void performLoginWithEmail(const std::string& email, const std::string& password,
                               LoginCompletion completion);
    void refreshSessionInBackground(const std::string& token);
    void handleSessionExpired();
    void logout();
    void loginMenuAction();
    void openMyAccount();
    // Once per run, when the secret store cannot keep the session: tells the user the
    // sign-in will not be remembered.
    void noteSessionNotRemembered();
    // A logout that could not remove the sign-in from the secret store (a keyring that
    // stayed locked) leaves a mark under this key; the next start tries again and,
    // until the removal succeeds, never restores the session the user left.
    static constexpr const char* kSignInRemovalPendingKey = "kovaSignInRemovalPending";
    // Tries the pending removal again: true while the sign-in is still in the store.
    [[nodiscard]] bool signInRemovalStillPending();

    // ---- Traffic counters (AppDelegateTraffic.cpp) ----
    void startTrafficPolling();
    void stopTrafficPolling();
    void pollTrafficStats();
    [[nodiscard]] bool trafficStatsVisible() const;

    // ---- Profile state and switching (AppDelegateProfileState.cpp) ----
    // The only way the profile state changes.
    void updateProfileUIState(ProfileState state);
    [[nodiscard]] std::size_t preferredIndexInProfiles(const Json& profiles) const;
    void switchToProfile(const Json& entry);
    void applyProfile(const Json& entry);
    void applyServerProfile(const std::string& profile, const std::optional<std::string>& name);

    // ---- Testing mode (AppDelegateTestMode.cpp) ----
    void loadTestProfile();
    void exitTestMode();

    // ---- User interface mode and the logout confirmation (AppDelegateUIMode.cpp) ----
    void restoreUIMode();
    // The user's choice, with a question first when the other side is active.
    void requestUIMode(UIMode mode);
    void toggleUIMode();
    void applyUIMode(UIMode mode) { applyUIMode(mode, true); }
    void applyUIMode(UIMode mode, bool persist);
    void updateModeMenuItem();
    // Never persists: a profile state change only adjusts the mode for the moment.
    void reconcileUIModeWithProfileState(ProfileState state);
    void ensureHelperForClientMode();
    void requestLogout();

    // ---- VPN helper installation and readiness ----
    void checkAndInstallHelper();
    void verifyHelperReadyWithRetries(int retries, std::function<void()> onFailure);
    void installHelper();
    void repairUnresponsiveHelper();
    void showRepairFailedAlert();
    void helperBecameReady();
    void continueWithHelperUnavailable();

    // ---- Server discovery: directory and identity (AppDelegateDirectory.cpp) ----
    std::string identityCachePath() { return directoryCache().identityCachePath(); }
    std::string directoryCachePath() { return directoryCache().directoryCachePath(); }
    void saveCachedIdentity(const std::string& text) { directoryCache().saveCachedIdentity(text); }
    void saveCachedDirectory(const std::string& text) {
        directoryCache().saveCachedDirectory(text);
    }
    std::optional<Json> restoreCachedIdentity() { return directoryCache().restoreCachedIdentity(); }
    std::optional<ServerDirectory> restoreCachedDirectory() {
        return directoryCache().restoreCachedDirectory();
    }
    void clearCachedIdentity() { directoryCache().clearCachedIdentity(); }
    void clearCachedDirectory() { directoryCache().clearCachedDirectory(); }
    void seedDirectoryCache() { directoryCache().seedDirectoryCache(); }
    double directoryCacheAge() { return directoryCache().directoryCacheAge(); }
    void fetchCertFromServer();
    void fetchDirectoryFromServer();
    void fetchDirectoryAndConnect();
    void applyFetchedDirectory(const std::string& text);
    void refreshDirectoryIfStale();
    void refreshDirectoryThrottled();
    void refreshDirectoryForced();
    void refreshServersRequested();
    bool includeTestingServers() const { return profileState == ProfileState::Testing; }
    const ServerList& directoryServers() const;
    const ServerList& activeServerBase() const;
    void publishDirectoryStatus();
    void showDirectorySummary();
    void loadMirrorPoolAtLaunch();

    // ---- Server discovery: ranking, selection, connecting (AppDelegateDiscovery.cpp) ----
    void rankAndPublishServers();
    void updateCountrySelectorFromDirectory(const std::optional<ServerDirectory>& directory);
    std::optional<ServerRecord> serverWithId(long long serverId) const;
    std::optional<ServerRecord> effectiveServer() const;
    void selectServer(const ServerRecord& server);
    void connectWithDirectory(const std::optional<ServerDirectory>& directory);
    void connectToServer(const ServerRecord& server);
    // None when the record gives no address to dial.
    std::optional<std::string> assembleConfigForServer(const ServerRecord& server) const;
    std::string configWithKOVAMetadata(const std::string& config);
    void reportDiscoverySnapshot();

    // ---- Updates (AppDelegateUpdates.cpp) ----
    // The startup check: silent; `completion` continues the launch.
    void checkForUpdatesWithCompletion(std::function<void()> completion);
    // The "Check for Updates" menu actions: also says when this version is current.
    void checkForUpdatesManual();
    void checkForUpdates();
    // The common operation. `completion` (may be empty) runs exactly once, in every case,
    // after any dialog has closed.
    void checkForUpdatesShowUpToDate(bool showUpToDate, std::function<void()> completion);
    void promptUpdateToVersion(const std::string& version, const std::optional<std::string>& title);
    void downloadAndInstallUpdate();
    // Checks the downloaded package at `path` through a private copy and hands that copy on.
    void verifyAndLaunchInstallerAtURL(const std::string& path);
    void launchInstallerWhenDisconnected(const std::string& packagePath, int attempt);
    void launchInstallerAtURL(const std::string& packagePath);
    // Whether the downloaded "<file>.sig" vouches, under the pinned key, for a package
    // of this name with this digest and the offered version, newer than the running one.
    [[nodiscard]] bool installerIsSignedByUsAtURL(const std::string& signaturePath,
                                                  const std::string& fileName,
                                                  const std::optional<std::string>& digest);
    [[nodiscard]] std::optional<std::string> sha256ForFileAtURL(const std::string& path) const;
    void updateFailedWithMessage(const std::string& message);
    void openInstallPage();
    void openUpdateNotes();
    // The "Language" preference, "en" when absent.
    [[nodiscard]] std::string userLanguage() const;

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
    std::optional<ServerDirectory> cachedDirectory;
    std::optional<ServerRecord> currentServer;
    std::optional<long long> selectedServerId;
    ServerList rankedServers;

    ProbeResults probeResults;
    std::optional<SystemTime> probeDate;
    bool probing = false;

    std::optional<SystemTime> lastDirectoryFetchAttempt;
    bool fetchingDirectory = false;

    std::optional<std::string> importedFileName;
    std::optional<SystemTime> importedDate;
    ServerList importedServers;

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
    // Why the last identity fetch gave no identity (its error text, or that the reply
    // could not be read); none while one runs and after one succeeded.
    std::optional<std::string> certificateFetchError;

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
    SessionEndpoints* sessionEndpoints() const { return ports_.sessionEndpoints; }

  private:
    DirectoryCache& directoryCache();
    // Marks a directory fetch under way, asks the backend, and hands the answer on.
    void requestDirectory(std::function<void(Result<std::string>)> completion);
    // Wraps a callback so that it does nothing once the controller is gone.
    template <class F>
    auto guarded(F f) {
        return [alive = std::weak_ptr<int>(alive_), f = std::move(f)](auto&&... args) {
            if (alive.lock()) f(std::forward<decltype(args)>(args)...);
        };
    }

    AppPorts ports_;
    SettingsStore settings_;
    AppLog log_;
    UnavailableSecretStore noSecretStore_;
    KeychainHelper keychain_;
    bool sessionNotRememberedShown_ = false;
    // The traffic poll's repeating tick; each tick schedules the next.
    void scheduleTrafficTick();
    std::unique_ptr<MainWindowView> window_;
    std::unique_ptr<DirectoryCache> directoryCache_;
    // Completions from the backend check this before touching the controller.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // The retry waiting to start, cancelled by a new request or a disconnect; reset when
    // it starts.
    TaskHandle pendingRetry_;
    // Connecting, but waiting for a retry or the server list before the helper is asked.
    [[nodiscard]] bool attemptBetweenSteps() const;
    [[nodiscard]] bool retryIsWaiting() const {
        return pendingRetry_.valid() && !pendingRetry_.isCancelled();
    }
    // A connect request is waiting for the server list before it can reach the helper.
    bool connectAwaitsDirectory_ = false;
    // The last move to Disconnected came from a status request that could not reach the
    // helper; the loss report that follows still has to be shown.
    bool endedByUnreachableHelper_ = false;
    // The update being downloaded or checked: its private folder (signature and the
    // copy that is checked and handed on) and the file in the Downloads folder.
    std::unique_ptr<PrivateUpdateFolder> updateFolder_;
    std::string updateFileName_;
    bool updateInProgress_ = false;
    // Asks the helper to disconnect and runs `proceed` once: when it answered (so the
    // request was written), or after kQuitDisconnectBound.
    void disconnectBeforeQuitting(std::function<void()> proceed);
    // Sleep (AppDelegateSystemEvents.cpp).
    void updateSleepHold();
    void releaseSleepHold();
    void reconnectAfterWake();
    // The will-sleep disconnect was sent and its down report has not arrived: that
    // report belongs to the sleep, never to an attempt made after the wake.
    bool sleepTeardownPending_ = false;
    // A wake reconnect waits for that report.
    bool reconnectAfterTeardown_ = false;
    TaskHandle sleepHoldBound_;
    TaskHandle sleepTeardownBound_;
    // The status the helper gave to the last synchronisation.
    std::string lastHelperStatus_;
    // Ends an update attempt that did not reach the installer: the private copy goes.
    void abandonUpdate();
    // Forgets the account in memory and on disk (its identity and directory files), and
    // the loaded configuration unless it is to be kept (AppDelegateSession.cpp).
    void forgetAccount(bool keepConfiguration);
    // Each session (a sign-in, or the one restored at launch until it ends) has its own
    // number; sign-in, refresh, identity and directory replies started under an earlier
    // one find it changed and do nothing, so a late reply cannot sign a logged-out
    // user back in.
    std::uint64_t sessionGeneration_ = 0;
    // Wraps a backend completion so that it does nothing once the controller is gone or
    // the session that asked has ended.
    template <class F>
    auto sessionGuarded(F f) {
        return guarded([this, generation = sessionGeneration_, f = std::move(f)](auto&&... args) {
            if (generation == sessionGeneration_) f(std::forward<decltype(args)>(args)...);
        });
    }
    // Each verification run has its own number; replies and waits of an earlier run
    // (the tunnel dropped and came up again meanwhile) find it changed and do nothing.
    std::uint64_t verificationRun_ = 0;
    TaskHandle pendingGeoRetry_;
    // Live re-ranking during a probe run, coalesced (AppDelegateProbing.cpp).
    static constexpr Duration kLiveRerankInterval = std::chrono::milliseconds(100);
    void scheduleLiveRerank();
    TaskHandle liveRerank_;
    std::optional<SteadyTime> lastLiveRerank_;
};

}  // namespace kova
