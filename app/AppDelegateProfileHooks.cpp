// Connecting with an imported profile, applying a profile entry after a switch, and
// the traffic counter timer. Profile switching and traffic polling grow with the
// session and profile work; until then they do the least that keeps the controller whole.
#include "app/AppDelegate.h"
#include "core/Localization.h"

namespace kova {

void AppDelegate::connectWithImported() {
    if (auto server = effectiveServer()) {
        connectToServer(*server);
        return;
    }
    appendLog(L("No servers available"));
    lastConnectionFailed = true;
    transitionToState(ConnectionState::Disconnected, L("No servers available"));
}

void AppDelegate::applyProfile(const Json& entry) {
    auto profile = jsonString(entry, "profile");
    if (!profile || profile->empty()) return;
    configContent = *profile;
    configName = jsonString(entry, "name");
}

void AppDelegate::startTrafficPolling() {
    stopTrafficPolling();
}

void AppDelegate::stopTrafficPolling() {
    trafficTimer.cancel();
    trafficTimer = TaskHandle();
}

}  // namespace kova
