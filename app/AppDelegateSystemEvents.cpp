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

void AppDelegate::updateSleepHold() {
    SleepWakeMonitor* monitor = ports_.sleepWake;
    if (!monitor) return;
    if (connectionState == ConnectionState::Disconnected) {
        releaseSleepHold();
    } else if (!systemIsSleeping) {
        (void)monitor->holdSleep();
    }
}

void AppDelegate::releaseSleepHold() {
    sleepHoldBound_.cancel();
    if (SleepWakeMonitor* monitor = ports_.sleepWake) monitor->releaseSleep();
}

void AppDelegate::handleWillSleep() {
    systemIsSleeping = true;
    if (connectionState == ConnectionState::Disconnected) {
        releaseSleepHold();
        return;
    }
    appendLog(L("System going to sleep, disconnecting..."));
    wasActiveBeforeSleep = !userWantsDisconnected;
    HelperClient* helper = helperClient();
    if (!helper) {
        releaseSleepHold();
        return;
    }
    sleepTeardownPending_ = true;
    // The system waits for the hold's release: once the helper has the request, or
    // after the bound when it does not answer.
    sleepHoldBound_.cancel();
    sleepHoldBound_ =
        queue().postAfter(kSleepHoldBound, guarded([this] {
                              appendLog("No answer from the VPN service before sleep");
                              releaseSleepHold();
                          }));
    helper->disconnectWithCompletion([&q = queue(), answered = guarded([this] {
                                                        if (systemIsSleeping) releaseSleepHold();
                                                    })](bool) { q.post(answered); });
}

void AppDelegate::handleDidWake() {
    systemIsSleeping = false;
    appendLog(L("System woke up"));
    syncStateWithHelper(guarded([this] {
        // Replies and reports come in order: with no tunnel reported now, the report of
        // the sleep's disconnect has come (or never will).
        const bool oldTunnelReported =
            lastHelperStatus_ == "Connected" || lastHelperStatus_ == "Connecting";
        if (!oldTunnelReported) sleepTeardownPending_ = false;
        if (!wasActiveBeforeSleep || userWantsDisconnected) return;
        if (sleepTeardownPending_) {
            // A connect now would be a second tunnel beside the one still going down;
            // its down report brings the reconnect.
            appendLog("Waiting for the tunnel from before the sleep to go down");
            reconnectAfterTeardown_ = true;
            sleepTeardownBound_.cancel();
            sleepTeardownBound_ = queue().postAfter(kSleepTeardownBound, guarded([this] {
                                                        if (!reconnectAfterTeardown_) return;
                                                        reconnectAfterTeardown_ = false;
                                                        sleepTeardownPending_ = false;
                                                        reconnectAfterWake();
                                                    }));
            return;
        }
        reconnectAfterWake();
    }));
}

void AppDelegate::reconnectAfterWake() {
    if (!wasActiveBeforeSleep || userWantsDisconnected) return;
    wasActiveBeforeSleep = false;
    appendLog(L("Reconnecting after wake..."));
    connectRetryCount = 0;
    gettingReadyCycleCount = 0;
    lastConnectionFailed = false;
    connect();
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
