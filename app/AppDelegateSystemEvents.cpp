// System events: network reachability, sleep and wake, and the main window becoming
// visible. Main queue only.
//
// Focus return after system prompts has no counterpart here: on a Linux desktop the
// authorisation dialog belongs to the desktop's polkit agent, and the compositor, not
// the application, decides which window gets the focus when it closes (Wayland gives
// applications no way to see or take another application's activation).
#include "app/AppDelegate.h"
#include "core/Localization.h"

namespace kova {

void AppDelegate::setupReachability() {
    NetworkReachability* reachability = ports_.reachability;
    if (!reachability) return;
    if (!reachability->start(guarded([this](bool available) { updateReachability(available); }))) {
        ports_.systemLog.write(
            "KOVA: Failed to create reachability ref — network monitoring disabled");
        return;
    }
    // Unreadable at first: the network keeps counting as available.
    if (auto available = reachability->currentAvailability()) updateReachability(*available);
}

void AppDelegate::updateReachability(bool available) {
    const bool was = networkAvailable;
    networkAvailable = available;
    if (was && !available) {
        appendLog(L("Network lost"));
        handleNetworkLost();
    } else if (!was && available) {
        appendLog(L("Network restored"));
        handleNetworkRestored();
    }
}

void AppDelegate::handleNetworkLost() {
    // A tunnel that breaks with the network is handled through the helper's reports.
}

void AppDelegate::handleNetworkRestored() {
    if (!needsProfileRefresh) return;
    needsProfileRefresh = false;
    appendLog(L("Network restored, refreshing profile..."));
    runStartupNetworkStages();
}

void AppDelegate::setupSleepWakeNotifications() {
    if (SleepWakeMonitor* monitor = ports_.sleepWake) {
        (void)monitor->start(SleepWakeMonitor::Handlers{
            guarded([this] { handleWillSleep(); }),
            guarded([this] { handleDidWake(); }),
        });
    }
}

void AppDelegate::handleWillSleep() {
    systemIsSleeping = true;
    if (connectionState == ConnectionState::Disconnected) return;
    appendLog(L("System going to sleep, disconnecting..."));
    wasActiveBeforeSleep = !userWantsDisconnected;
    if (HelperClient* helper = helperClient()) helper->disconnectWithCompletion([](bool) {});
}

void AppDelegate::handleDidWake() {
    systemIsSleeping = false;
    appendLog(L("System woke up"));
    syncStateWithHelper(guarded([this] {
        if (!wasActiveBeforeSleep || userWantsDisconnected) return;
        wasActiveBeforeSleep = false;
        appendLog(L("Reconnecting after wake..."));
        connectRetryCount = 0;
        gettingReadyCycleCount = 0;
        lastConnectionFailed = false;
        connect();
    }));
}

void AppDelegate::setupWindowVisibilityNotifications() {
    // The desktop shell calls handleOcclusionStateChange when the main window's
    // visibility changes; nothing to subscribe to here.
}

void AppDelegate::handleOcclusionStateChange() {
    MainWindowView* window = mainWindow();
    if (window && window->isVisible() && connectionState == ConnectionState::Connected &&
        !trafficTimer.valid()) {
        startTrafficPolling();
    }
}

void AppDelegate::watchForSystemPrompts() {
    // See the note at the top of this file.
}

}  // namespace kova
