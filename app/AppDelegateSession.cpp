// The account's session: signing in, refreshing the stored session at launch, the
// end of a session (expiry and logout), the sign-in/out command and the account's web
// page. Main queue only; backend completions arrive there.
#include "account/AccountPages.h"
#include "app/AppDelegate.h"
#include "core/Localization.h"

namespace kova {

namespace {

bool present(const std::optional<std::string>& text) {
    return text && !text->empty();
}

Error noSessionService() {
    return Error{"APIClientErrorDomain", -1, "no session service"};
}

}  // namespace

void AppDelegate::performLoginWithEmail(const std::string& email, const std::string& password,
                                        LoginCompletion completion) {
    // A sign-in begins a new session: a refresh still out belongs to the one before.
    const std::uint64_t generation = ++sessionGeneration_;
    auto finished = guarded([this, email, password, generation,
                             completion = std::move(completion)](Result<SessionReply> result) {
        // The user logged out (or signed in again) meanwhile: nothing is adopted.
        if (generation != sessionGeneration_) {
            if (completion) completion(false, std::nullopt);
            return;
        }
        if (!result.ok()) {
            // Rejected credentials show the backend's own words; nothing is stored.
            const Error& error = result.error();
            if (completion)
                completion(false,
                           error.code == 401 ? error.message : L("Profile Manager unavailable"));
            return;
        }
        const SessionReply& reply = result.value();
        authToken = reply.token;
        userName = reply.name;
        userEmail = present(reply.email) ? reply.email : std::optional<std::string>(email);
        const bool tokenSaved = keychain().saveAuthToken(reply.token);
        const bool credentialsSaved = keychain().saveEmail(email, password);
        appendLog("Login successful");
        if (!tokenSaved || !credentialsSaved) noteSessionNotRemembered();
        if (MainWindowView* window = mainWindow()) window->updateUserInfo(userName, userEmail);
        updateProfileUIState(ProfileState::Account);
        fetchCertFromServer();
        if (completion) completion(true, std::nullopt);
    });
    if (!ports_.sessionEndpoints) {
        queue().post([finished] { finished(Result<SessionReply>(noSessionService())); });
        return;
    }
    ports_.sessionEndpoints->loginWithEmail(email, password, finished);
}

void AppDelegate::refreshSessionInBackground(const std::string& token) {
    // Decided before the request: what the launch already restored.
    const bool usableLoaded = present(configContent) || cachedIdentity.has_value();
    if (MainWindowView* window = mainWindow();
        window && connectionState == ConnectionState::Disconnected)
        window->showMessage(L("Refreshing profile..."), MessageKind::Plain);

    auto finished = sessionGuarded([this, usableLoaded](Result<SessionReply> result) {
        if (result.ok()) {
            const SessionReply& reply = result.value();
            authToken = reply.token;
            userName = reply.name;
            if (present(reply.email)) userEmail = reply.email;
            const bool tokenSaved = keychain().saveAuthToken(reply.token);
            bool credentialsSaved = true;
            if (present(reply.email))
                credentialsSaved =
                    keychain().saveEmail(*reply.email, keychain().retrievePassword().value_or(""));
            appendLog("Session refreshed");
            if (!tokenSaved || !credentialsSaved) noteSessionNotRemembered();
            if (MainWindowView* window = mainWindow()) window->updateUserInfo(userName, userEmail);
            fetchCertFromServer();
            return;
        }
        const Error& error = result.error();
        if (error.code == 401) {
            handleSessionExpired();
            if (MainWindowView* window = mainWindow())
                window->showMessage(L("Authorization error. Please log in again."),
                                    MessageKind::Red);
            return;
        }
        // A connection attempt owns the window's message and the profile in use.
        if (connectionState != ConnectionState::Disconnected) {
            appendLog("Background refresh skipped (connecting): " + error.message);
            return;
        }
        if (usableLoaded) {
            appendLog("Background refresh failed: " + error.message);
            if (MainWindowView* window = mainWindow())
                window->showMessage(L("READY TO CONNECT"), MessageKind::OrangeUpper);
        } else {
            appendLog("Failed to restore session: " + error.message);
            updateProfileUIState(ProfileState::None);
        }
        needsProfileRefresh = true;
    });
    if (!ports_.sessionEndpoints) {
        queue().post([finished] { finished(Result<SessionReply>(noSessionService())); });
        return;
    }
    ports_.sessionEndpoints->refreshSessionWithToken(token, finished);
}

void AppDelegate::handleSessionExpired() {
    if (connectionState != ConnectionState::Disconnected) disconnect();
    // The e-mail and password stay, so the sign-in form comes up filled in.
    (void)keychain().deleteAuthToken();
    forgetAccount(false);
    appendLog("Session expired, returning to login");
    if (MainWindowView* window = mainWindow()) {
        window->updateConfigInfo(std::nullopt, std::nullopt, false);
        window->updateUserInfo(std::nullopt, std::nullopt);
    }
    updateProfileUIState(ProfileState::None);
}

void AppDelegate::logout() {
    if (connectionState != ConnectionState::Disconnected) disconnect();
    if (uiMode == UIMode::Server) applyUIMode(UIMode::Client);
    // Without a secret service nothing was kept beyond this run: nothing to forget.
    const bool forgotten = keychain().deleteAll() || !keychain().storeAvailable();
    // An imported profile belongs to the user, not to the account: it stays loaded.
    const bool keepImported = usingCustomProfile;
    forgetAccount(keepImported);
    appendLog("Logged out");
    if (MainWindowView* window = mainWindow()) {
        if (!keepImported) window->updateConfigInfo(std::nullopt, std::nullopt, false);
        window->updateUserInfo(std::nullopt, std::nullopt);
    }
    updateProfileUIState(keepImported ? ProfileState::Imported : ProfileState::None);
    if (!forgotten) {
        // Never said to be gone when it is not: the user hears of it, and the next
        // start removes it before anything could restore it.
        defaults().set(kSignInRemovalPendingKey, true);
        appendLog(
            "The sign-in could not be removed from the keyring; trying again at the next start");
        AlertSpec notice;
        notice.title = L("Your sign-in could not be forgotten");
        notice.text =
            L("The keyring is locked, so KOVA could not remove your sign-in from it. KOVA "
              "will try again the next time it starts and will not sign you back in.");
        notice.buttons = {L("OK")};
        notice.style = AlertStyle::Warning;
        alerts().runModalInFront(notice);
    }
}

bool AppDelegate::signInRemovalStillPending() {
    if (!defaults().boolValue(kSignInRemovalPendingKey)) return false;
    if (!keychain().deleteAll()) {
        appendLog("The sign-in left in the keyring at logout still cannot be removed");
        return true;
    }
    defaults().remove(kSignInRemovalPendingKey);
    appendLog("Removed the sign-in left in the keyring at logout");
    return false;
}

void AppDelegate::forgetAccount(bool keepConfiguration) {
    ++sessionGeneration_;
    // A directory request of the ended session is never answered here now.
    fetchingDirectory = false;
    connectAwaitsDirectory_ = false;
    authToken.reset();
    userName.reset();
    userEmail.reset();
    usingServerProfile = false;
    if (!keepConfiguration) {
        configContent.reset();
        configName.reset();
    }
    cachedIdentity.reset();
    cachedDirectory.reset();
    currentServer.reset();
    clearCachedIdentity();
    clearCachedDirectory();
}

void AppDelegate::loginMenuAction() {
    if (present(authToken)) {
        requestLogout();
        return;
    }
    if (connectionState != ConnectionState::Disconnected) disconnect();
    showMainWindow();
    updateProfileUIState(ProfileState::None);
}

void AppDelegate::openMyAccount() {
    if (!present(authToken) || !ports_.sessionEndpoints) return;
    ports_.sessionEndpoints->requestWebTokenWithToken(
        *authToken, guarded([this](Result<std::string> result) {
            std::optional<std::string> webToken;
            if (result.ok() && !result.value().empty()) webToken = result.value();
            // Without a web token the page opens without signing in.
            const std::string url = accountPageURL(ports_.sessionEndpoints->siteURL(), webToken);
            if (ports_.urlOpener) ports_.urlOpener->openURL(url);
        }));
}

void AppDelegate::noteSessionNotRemembered() {
    if (sessionNotRememberedShown_ || keychain().storeAvailable()) return;
    sessionNotRememberedShown_ = true;
    appendLog("No secret service: the session is kept in memory for this run only");
    AlertSpec notice;
    notice.title = L("Your sign-in will not be remembered");
    notice.text =
        L("No keyring service (Secret Service) is running in this desktop session, so KOVA "
          "keeps your sign-in only until it quits. Nothing is written to disk.");
    notice.buttons = {L("OK")};
    notice.style = AlertStyle::Informational;
    alerts().runModalInFront(notice);
}

}  // namespace kova
