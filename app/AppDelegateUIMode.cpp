// The user interface mode (VPN client or personal server): restored at launch, chosen
// by the user with its confirmations, and moved by the profile state; and the
// confirmation before logging out. Main queue only.
#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "core/PlatformConstants.h"

namespace kova {

namespace {

// Decisions about the mode are kept apart from carrying them out: the launch, the user's request
// and the profile state each choose a mode, and applyUIMode stores it in uiMode and brings the
// menu, the helper or server status, and the window into line. The stored setting holds the user's
// choice and can differ from uiMode while that choice cannot be honoured. Requests that would cut
// off a tunnel or a hosted server ask first.
constexpr const char* kUIModeKey = "kovaUIMode";

}  // namespace

void AppDelegate::applyUIMode(UIMode mode, bool persist) {
    uiMode = mode;
    // Callers pass false for a move the user did not ask for, so the stored choice survives it and
    // can be taken up again.
    if (persist) defaults().set(kUIModeKey, toInt(mode));
    updateModeMenuItem();
    if (mode == UIMode::Server) {
        if (PersonalServerHosting* hosting = ports_.personalServer) hosting->refreshStatus();
    } else {
        ensureHelperForClientMode();
    }
    if (MainWindowView* window = mainWindow()) window->updateUIMode(mode);
}

void AppDelegate::restoreUIMode() {
    const long long stored = defaults().integer(kUIModeKey, 0);
    // Server mode needs a session; without one the stored choice is kept for later.
    const UIMode mode = stored == toInt(UIMode::Server) && authToken && !authToken->empty()
                            ? UIMode::Server
                            : UIMode::Client;
    // Written back only when the mode in use equals the stored number. With Server stored and no
    // session, Client is applied, the comparison is false and the stored Server stays.
    applyUIMode(mode, toInt(mode) == stored);
}

void AppDelegate::requestUIMode(UIMode mode) {
    if (mode == uiMode) return;
    PersonalServerHosting* hosting = ports_.personalServer;
    if (mode == UIMode::Client && hosting && hosting->isHosting()) {
        AlertSpec ask;
        ask.title = L("Your personal server is running");
        ask.text =
            L("Switching to client mode stops it, so the people you invited can no longer "
              "connect. Stop the server and switch?");
        ask.buttons = {L("Stop Server & Switch"), L("Cancel")};
        // Button 0 is the first in the list; any other answer leaves both the mode and the server
        // as they are.
        if (alerts().runModalInFront(ask).button != 0) return;
        appendLog(L("Stopping personal server before switching to client mode…"));
        // The mode changes in the completion, so the window stays in server mode until the stop
        // has finished.
        hosting->stopHostingWithCompletion(guarded([this] { applyUIMode(UIMode::Client); }));
        return;
    }
    if (mode == UIMode::Server && connectionState != ConnectionState::Disconnected) {
        AlertSpec ask;
        ask.title = L("You are connected to a VPN");
        ask.text = L(platform::kSwitchToServerModeText);
        ask.buttons = {L("Disconnect & Switch"), L("Cancel")};
        if (alerts().runModalInFront(ask).button != 0) return;
        // Unlike the server stop above, this does not wait: the mode changes as soon as
        // disconnect() returns.
        disconnect();
        applyUIMode(UIMode::Server);
        return;
    }
    applyUIMode(mode);
}

void AppDelegate::toggleUIMode() {
    requestUIMode(uiMode == UIMode::Client ? UIMode::Server : UIMode::Client);
}

void AppDelegate::updateModeMenuItem() {
    StatusMenu& menu = statusMenu();
    const bool server = uiMode == UIMode::Server;
    menu.setHidden(MenuItem::Connect, server);
    // Title and symbol show the mode a click leads to, not the current one.
    menu.setTitle(MenuItem::PersonalServer,
                  server ? L("VPN Client Mode") : L("Personal Server Mode"));
    menu.setSymbol(MenuItem::PersonalServer, server ? "globe" : "desktopcomputer");
}

void AppDelegate::reconcileUIModeWithProfileState(ProfileState state) {
    // Both moves leave the setting alone. With Server stored, state None brings the window to
    // Client, and a later Testing state finds Server still stored and moves it back, provided the
    // tunnel is down.
    if (state == ProfileState::None && uiMode == UIMode::Server) {
        applyUIMode(UIMode::Client, false);
    } else if (state == ProfileState::Testing &&
               defaults().integer(kUIModeKey, 0) == toInt(UIMode::Server) &&
               uiMode == UIMode::Client && connectionState == ConnectionState::Disconnected) {
        applyUIMode(UIMode::Server, false);
    }
}

void AppDelegate::ensureHelperForClientMode() {
    // The check starts at most once. A call before launchSequenceStarted is set returns without
    // marking it as started, so a later call can still run it.
    if (uiMode != UIMode::Client || helperCheckStarted || !launchSequenceStarted) return;
    helperCheckStarted = true;
    checkAndInstallHelper();
}

void AppDelegate::requestLogout() {
    // Each question's branch returns, so the user sees at most one of the two.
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
