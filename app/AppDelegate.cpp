/*
 * Builds the controller's stores from the ports and brings up the main window, created on the
 * first show and then kept; until then status messages reach only the log.
 */
#include "app/AppDelegate.h"

#include "updates/PrivateUpdateFolder.h"

namespace kova {

AppDelegate::AppDelegate(AppPorts ports)
    : ports_(std::move(ports)),
      settings_(ports_.dataHome),
      log_(ports_.systemLog),
      keychain_(ports_.secretStore ? *ports_.secretStore : noSecretStore_, ports_.defaults,
                ports_.systemLog) {}

// window_ is declared after log_ and so destroyed first; the log must let go of it here.
AppDelegate::~AppDelegate() {
    log_.attachWindow(nullptr);
}

void AppDelegate::setConnectionStatus(const std::string& message) {
    appendLog(message);
    if (window_) window_->showMessage(message, MessageKind::Plain);
}

void AppDelegate::showMainWindow() {
    if (!window_ && ports_.makeMainWindow) {
        window_ = ports_.makeMainWindow();
        log_.attachWindow(window_.get());
        window_->updateProfileState(profileState);
        if (currentServer && usingServerProfile) {
            window_->updateConnectedServerInfo(*currentServer);
        } else if (cachedIdentity && usingServerProfile &&
                   connectionState == ConnectionState::Disconnected) {
            // In any other state, with no current server, a loaded configuration is shown instead.
            showDirectorySummary();
        } else if (configContent) {
            window_->updateConfigInfo(configContent, configName, usingCustomProfile);
        }
    }
    if (window_) window_->showWindow();
    if (helperReady) syncStateWithHelper(nullptr);
    if (connectionState == ConnectionState::Connected) startTrafficPolling();
}

}  // namespace kova
