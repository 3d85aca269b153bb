// The user interface mode (VPN client or personal server) as far as the session and
// the profile state move it, and the confirmation before logging out.
// Main queue only.
#include "app/AppDelegate.h"
#include "core/Localization.h"

namespace kova {

namespace {

constexpr const char* kUIModeKey = "kovaUIMode";

}  // namespace

void AppDelegate::applyUIMode(UIMode mode, bool persist) {
    uiMode = mode;
    if (persist) defaults().set(kUIModeKey, toInt(mode));
    updateModeMenuItem();
    // The server side refreshes its status once a personal-server agent exists.
    if (mode == UIMode::Client) ensureHelperForClientMode();
    if (MainWindowView* window = mainWindow()) window->updateUIMode(mode);
}

void AppDelegate::updateModeMenuItem() {
    StatusMenu& menu = statusMenu();
    const bool server = uiMode == UIMode::Server;
    menu.setHidden(MenuItem::Connect, server);
    menu.setTitle(MenuItem::PersonalServer,
                  server ? L("VPN Client Mode") : L("Personal Server Mode"));
    menu.setSymbol(MenuItem::PersonalServer, server ? "globe" : "desktopcomputer");
}

void AppDelegate::reconcileUIModeWithProfileState(ProfileState state) {
    if (state == ProfileState::None && uiMode == UIMode::Server) {
        applyUIMode(UIMode::Client, false);
    } else if (state == ProfileState::Testing &&
               defaults().integer(kUIModeKey, 0) == toInt(UIMode::Server) &&
               uiMode == UIMode::Client && connectionState == ConnectionState::Disconnected) {
        applyUIMode(UIMode::Server, false);
    }
}

void AppDelegate::ensureHelperForClientMode() {
    if (uiMode != UIMode::Client || helperCheckStarted || !launchSequenceStarted) return;
    helperCheckStarted = true;
    checkAndInstallHelper();
}

void AppDelegate::requestLogout() {
    if (connectionState != ConnectionState::Disconnected) {
        AlertSpec ask;
        ask.title = L("Disconnect and log out?");
        ask.buttons = {L("Disconnect and Log Out"), L("Cancel")};
        if (alerts().runModalInFront(ask).button == 0) logout();
        return;
    }
    if (PersonalServerHosting* hosting = ports_.personalServer; hosting && hosting->isHosting()) {
        AlertSpec ask;
        ask.title = L("Stop your personal server and log out?");
        ask.text = L("The server belongs to this account. Logging out stops it.");
        ask.buttons = {L("Stop and Log Out"), L("Cancel")};
        if (alerts().runModalInFront(ask).button == 0)
            hosting->stopHostingWithCompletion(guarded([this] { logout(); }));
        return;
    }
    logout();
}

}  // namespace kova
