// The profile state (which kind of configuration is loaded) and its effects on the
// menus, the mode and the window; picking an entry of a multi-profile set; and an
// entry applied as the account's server profile. Main queue only.
#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "discovery/EventReporter.h"
#include "discovery/Kven.h"
#include "discovery/ServerRecordReader.h"

namespace kova {

void AppDelegate::updateProfileUIState(ProfileState state) {
    profileState = state;
    reconcileUIModeWithProfileState(state);
    if (EventReporter* reporter = ports_.eventReporter)
        reporter->setTestMode(state == ProfileState::Testing);

    const bool accountLoaded = state == ProfileState::Testing || state == ProfileState::Account;
    const bool somethingLoaded = accountLoaded || state == ProfileState::Imported;
    StatusMenu& menu = statusMenu();
    menu.setEnabled(MenuItem::Connect, somethingLoaded && helperReady && uiMode == UIMode::Client);
    menu.setEnabled(MenuItem::Account, accountLoaded);
    menu.setHidden(MenuItem::PersonalServer, !accountLoaded);
    if (accountLoaded) menu.setEnabled(MenuItem::PersonalServer, true);
    const bool signedIn = authToken && !authToken->empty();
    menu.setTitle(MenuItem::LoginLogout,
                  state == ProfileState::Account || signedIn ? L("Logout") : L("Login"));

    if (MainWindowView* window = mainWindow()) window->updateProfileState(state);
}

std::size_t AppDelegate::preferredIndexInProfiles(const Json& profiles) const {
    auto preferred = getSetting("preferredServerId");
    if (!preferred || preferred->is_null() || !profiles.is_array()) return 0;
    // Compared by integer value: an id stored as "12" is the entry numbered 12.
    const std::optional<long long> wanted = jsonIntegerValue(*preferred);
    if (!wanted) return 0;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const Json* id = jsonMember(profiles[i], "server_id");
        if (id && jsonIntegerValue(*id) == wanted) return i;
    }
    return 0;
}

void AppDelegate::switchToProfile(const Json& entry) {
    if (const Json* id = jsonMember(entry, "server_id"); id && !id->is_null())
        updateSetting("preferredServerId", *id);
    const std::optional<std::string> profile = jsonString(entry, "profile");
    if (connectionState != ConnectionState::Disconnected) {
        // Applied by the connection controller once the helper reports the tunnel down.
        if (usingCustomProfile && profile) pendingSwitchProfile = entry;
        disconnect();
        return;
    }
    if (usingCustomProfile && profile) {
        configContent = *profile;
        if (MainWindowView* window = mainWindow())
            window->updateConfigInfo(configContent, configName, false);
    }
}

void AppDelegate::applyProfile(const Json& entry) {
    auto profile = jsonString(entry, "profile");
    if (!profile || profile->empty()) return;
    applyServerProfile(*profile, jsonString(entry, "name"));
}

void AppDelegate::applyServerProfile(const std::string& profile,
                                     const std::optional<std::string>& name) {
    deleteSavedImportedProfile();
    configContent = kova_decryptProfile(profile);
    configName = name && !name->empty() ? *name : std::string("Server Profile");
    usingCustomProfile = false;
    usingServerProfile = true;
    appendLog("Server profile loaded");
    if (MainWindowView* window = mainWindow()) {
        window->updateConfigInfo(configContent, configName, false);
        window->showMessage(L("READY TO CONNECT"), MessageKind::GreenUpper);
    }
    updateProfileUIState(ProfileState::Account);
}

}  // namespace kova
