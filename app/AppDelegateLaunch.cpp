// The launch sequence, the startup network stages, the application events and
// commands, and the confirmations before quitting. Main queue only.
#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "core/PlatformConstants.h"

namespace kova {

void AppDelegate::applicationDidFinishLaunching() {
    // 1.
    connectionState = ConnectionState::Disconnected;
    networkAvailable = true;
    // 2. The login item and the status menu are set up by the composition root and the
    // desktop shell before the sequence runs.
    // 3.
    if (HelperClient* helper = helperClient()) helper->setDelegate(this);
    // 4.
    setupReachability();
    setupSleepWakeNotifications();
    setupWindowVisibilityNotifications();
    watchForSystemPrompts();
    // 5., 6.
    showMainWindow();
    appendLog(L("KOVA VPN starting..."));
    // 7., 8. A sign-in the user logged out of is never restored, even when the
    // keyring kept it.
    const bool leftSignInStored = signInRemovalStillPending();
    std::optional<std::string> token;
    if (!leftSignInStored) token = migrateAuthTokenFromSettings();
    if (!token && !leftSignInStored) token = keychain().retrieveAuthToken();
    const bool hasToken = token && !token->empty();
    if (hasToken) updateProfileUIState(ProfileState::Restoring);
    // 9. The API client's log handler is installed by the composition root.
    loadMirrorPoolAtLaunch();
    // 10.
    if (hasToken) {
        authToken = token;
        userEmail = keychain().retrieveEmail();
        cachedIdentity = restoreCachedIdentity();
    }
    // 11.
    restoreUIMode();
    // 12.
    if (hasSavedImportedProfile()) {
        loadSavedImportedProfile();
    } else if (cachedIdentity) {
        usingServerProfile = true;
        usingCustomProfile = false;
        if (auto directory = restoreCachedDirectory()) {
            cachedDirectory = std::move(directory);
            updateCountrySelectorFromDirectory(cachedDirectory);
            showDirectorySummary();
        }
        updateProfileUIState(ProfileState::Account);
        appendLog(L("Restored cached identity"));
    }
    // 13.
    startStartupNetworkStages();
}

std::optional<std::string> AppDelegate::migrateAuthTokenFromSettings() {
    const std::optional<Json> stored = getSetting("authToken");
    if (!stored || !stored->is_string() || stored->get<std::string>().empty()) return std::nullopt;
    if (keychain().retrieveAuthToken()) return std::nullopt;
    const std::string token = stored->get<std::string>();
    // Removed from the settings file only once the secret store holds it: a token that
    // cannot be stored still serves this run and moves at a later launch.
    if (keychain().saveAuthToken(token)) {
        updateSetting("authToken", std::nullopt);
        appendLog(L("Moved the session token to the secret store"));
    } else {
        noteSessionNotRemembered();
    }
    return token;
}

void AppDelegate::startStartupNetworkStages() {
    launchSequenceStarted = true;
    if (networkAvailable) {
        runStartupNetworkStages();
        return;
    }
    ensureHelperForClientMode();
    appendLog(L("No internet connection on startup"));
    if (MainWindowView* window = mainWindow()) {
        if (cachedIdentity || configContent) {
            window->showMessage(L("READY TO CONNECT"), MessageKind::OrangeUpper);
        } else {
            window->showMessage(L("No internet connection"), MessageKind::Red);
        }
    }
    needsProfileRefresh = true;
}

void AppDelegate::runStartupNetworkStages() {
    checkForUpdatesWithCompletion(guarded([this] {
        std::optional<std::string> token;
        if (!defaults().boolValue(kSignInRemovalPendingKey)) token = keychain().retrieveAuthToken();
        // A session the secret store could not keep lives on in memory.
        if (!token) token = authToken;
        if (!hasSavedImportedProfile()) {
            if (token && !token->empty()) {
                refreshSessionInBackground(*token);
            } else {
                loadSavedImportedProfile();
            }
        }
        ensureHelperForClientMode();
    }));
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) showMainWindow();
    return true;
}

void AppDelegate::applicationShouldTerminate(std::function<void()> proceed) {
    if (connectionState == ConnectionState::Disconnected || !helperClient()) {
        proceed();
        return;
    }
    disconnectBeforeQuitting(std::move(proceed));
}

void AppDelegate::disconnectBeforeQuitting(std::function<void()> proceed) {
    // The answer and the bound race; the first runs `proceed`, the other finds it gone.
    auto pending = std::make_shared<std::function<void()>>(std::move(proceed));
    auto finish = [pending] {
        if (!*pending) return;
        auto run = std::move(*pending);
        *pending = nullptr;
        run();
    };
    TaskHandle bound = queue().postAfter(kQuitDisconnectBound, guarded([this, finish] {
                                             appendLog(
                                                 "No answer from the VPN service to the "
                                                 "disconnect; quitting");
                                             finish();
                                         }));
    // Ending the process before the helper answers could leave the request unwritten
    // and the tunnel up behind a quit application.
    helperClient()->disconnectWithCompletion([&q = queue(), finish, bound](bool) mutable {
        bound.cancel();
        q.post(finish);
    });
}

void AppDelegate::toggleConnection() {
    if (connectionState != ConnectionState::Disconnected) {
        pendingSwitchProfile.reset();
        disconnect();
    } else {
        connect();
    }
}

void AppDelegate::closeMainWindow() {
    if (MainWindowView* window = mainWindow()) window->close();
}

void AppDelegate::showLog() {
    showMainWindow();
    if (MainWindowView* window = mainWindow()) window->showLogPanel();
}

void AppDelegate::terminate() {
    if (ports_.terminate) ports_.terminate();
}

void AppDelegate::quitApp() {
    if (connectionState != ConnectionState::Disconnected) {
        AlertSpec ask;
        ask.title = L("Disconnect and quit?");
        ask.text = L("Quitting KOVA disconnects the VPN.");
        ask.buttons = {L("Disconnect and Quit"), L("Cancel")};
        if (alerts().runModalInFront(ask).button != 0) return;
        if (!helperClient()) {
            terminate();
            return;
        }
        // Whatever the answer, the application ends once the helper has given it, or
        // when it does not answer in time.
        disconnectBeforeQuitting(guarded([this] { terminate(); }));
        return;
    }
    if (PersonalServerHosting* hosting = ports_.personalServer; hosting && hosting->isHosting()) {
        AlertSpec ask;
        ask.title = L("Your personal server is running");
        ask.text = L(platform::kServerKeepsRunningText);
        ask.buttons = {L("Keep Running"), L("Stop and Quit"), L("Cancel")};
        switch (alerts().runModalInFront(ask).button) {
            case 0:
                terminate();
                break;
            case 1:
                hosting->stopHostingWithCompletion(guarded([this] { terminate(); }));
                break;
            default:
                break;
        }
        return;
    }
    terminate();
}

}  // namespace kova
