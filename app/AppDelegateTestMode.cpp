// Testing mode: the account's directory fetched with the servers only testers may
// use, entered from a hidden gesture of the main window and left through its exit
// command. Main queue only.
#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "discovery/ServerRecordReader.h"

namespace kova {

namespace {

// Entering and leaving both clean up first, then set the profile state, then request the
// directory, in that order because the request depends on the profile state. Replies arrive later
// in a lambda that clears fetchingDirectory, stores what it can in cachedDirectory and then
// refreshes the status, the country selector and the summary. Leaving also handles a missing
// login, where it clears the account data and requests nothing.
unsigned long serverCount(const std::string& payload) {
    const auto directory = kova_decryptAndParseDirectory(payload);
    return directory ? static_cast<unsigned long>(directory->servers.size()) : 0;
}

}  // namespace

void AppDelegate::loadTestProfile() {
    if (!authToken || authToken->empty()) {
        AlertSpec refusal;
        refusal.title = L("Please log in first");
        refusal.text = L("Testing mode requires an active login session.");
        refusal.buttons = {L("OK")};
        refusal.style = AlertStyle::Informational;
        alerts().runModalInFront(refusal);
        return;
    }
    if (connectionState != ConnectionState::Disconnected) {
        // Down at once; the helper's later report finds the state already Disconnected
        // and counts the drop as a cancelled attempt.
        userInitiatedDisconnect = true;
        if (HelperClient* helper = helperClient()) helper->disconnectWithCompletion([](bool) {});
        transitionToState(ConnectionState::Disconnected, std::nullopt);
    }
    // The imported profile and the loaded configuration go before the state changes to Testing, so
    // the two profile flags and configContent already agree with it when updateProfileUIState
    // runs.
    deleteSavedImportedProfile();
    usingServerProfile = true;
    usingCustomProfile = false;
    configContent.reset();
    updateProfileUIState(ProfileState::Testing);
    appendLog("Testing mode");

    // The profile state makes this ask for "/directory?all=1".
    requestDirectory([this](Result<std::string> result) {
        fetchingDirectory = false;
        // An empty body counts as a failure even though the request itself succeeded. In that case
        // cachedDirectory is left as it was, and the refresh below works from the earlier value.
        if (result.ok() && !result.value().empty()) {
            applyFetchedDirectory(result.value());
            // The payload is parsed a second time just for this count, which is 0 when parsing
            // gives nothing.
            appendLog(format("Live directory loaded (%lu servers)", serverCount(result.value())));
        } else {
            appendLog("Test directory fetch failed: " +
                      (result.ok() ? std::string("empty response") : result.error().message));
        }
        publishDirectoryStatus();
        updateCountrySelectorFromDirectory(cachedDirectory);
        showDirectorySummary();
    });
}

void AppDelegate::exitTestMode() {
    if (usingCustomProfile) deleteSavedImportedProfile();
    configContent.reset();
    configName.reset();
    usingCustomProfile = false;
    importedFileName.reset();
    importedDate.reset();
    importedServers.clear();
    rankedServers.clear();
    updateSetting("importedDate", std::nullopt);

    // Without a token there is no account to return to, so the identity and directory are dropped
    // too and the profile state becomes None.
    if (!authToken || authToken->empty()) {
        cachedIdentity.reset();
        cachedDirectory.reset();
        usingServerProfile = false;
        updateCountrySelectorFromDirectory(std::nullopt);
        if (MainWindowView* window = mainWindow())
            window->updateConfigInfo(std::nullopt, std::nullopt, false);
        updateProfileUIState(ProfileState::None);
        return;
    }
    usingServerProfile = true;
    updateProfileUIState(ProfileState::Account);
    if (MainWindowView* window = mainWindow()) window->updateUserInfo(userName, userEmail);
    // Cleared before the request, so a failed fetch leaves here what restoreCachedDirectory finds,
    // or nothing, and not the value held during testing.
    cachedDirectory.reset();
    if (!cachedIdentity) {
        cachedIdentity = restoreCachedIdentity();
        // The identity fetch also fetches the directory.
        if (!cachedIdentity) {
            fetchCertFromServer();
            return;
        }
    }
    requestDirectory([this](Result<std::string> result) {
        fetchingDirectory = false;
        if (!result.ok() || result.value().empty()) {
            appendLog("Directory fetch failed: " +
                      (result.ok() ? std::string("empty response") : result.error().message));
            // Assigned only when a saved copy exists; otherwise the selector below is given an
            // empty directory.
            if (auto cached = restoreCachedDirectory()) cachedDirectory = std::move(cached);
        } else {
            applyFetchedDirectory(result.value());
        }
        publishDirectoryStatus();
        updateCountrySelectorFromDirectory(cachedDirectory);
        showDirectorySummary();
    });
}

}  // namespace kova
