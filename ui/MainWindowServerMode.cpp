// The main window's personal-server face and the switch between the two modes.
#include "core/Localization.h"
#include "core/PlatformConstants.h"
#include "ui/Appearance.h"
#include "ui/MainWindow.h"
#include "ui/ServerModeFace.h"

namespace kova {

namespace {

// Secondary falls out of the switch to the final return, so a value with no case of its own also
// gets the secondary label colour.
QColor faceColor(FaceColor color) {
    switch (color) {
        case FaceColor::Orange:
            return kova_systemOrangeColor();
        case FaceColor::Green:
            return kova_connectedGreen();
        case FaceColor::Yellow:
            return kova_connectingYellow();
        case FaceColor::IdleTrack:
            return kova_idleTrackColor();
        case FaceColor::Secondary:
            break;
    }
    return kova_secondaryLabelColor();
}

}  // namespace

void MainWindow::updateUIMode(UIMode mode) {
    uiMode_ = mode;
    // Forgetting the last painted face and status makes the first server face appear without
    // animation. The emptied status counts as index 0 in stateIndex, so back in client mode a live
    // connection slides the switch on.
    serverFacePainted_ = false;
    activeServer_.reset();
    currentStatus_.clear();
    setCountryUnverified(false);
    updateProfileState(profileState_);
    if (mode == UIMode::Server) {
        renderServerMode();
    } else {
        updateHostPollTimer();
        updateServiceState(actions_.connectionState(), Json::object());
        refreshServerInfoArea();
        updateServerButtonTitle();
    }
}

void MainWindow::hostDidChange() {
    if (uiMode_ == UIMode::Server) renderServerMode();
}

void MainWindow::renderServerMode() {
    if (uiMode_ != UIMode::Server) return;
    const PersonalServerStatus status = actions_.personalServerStatus();
    const ServerFace face = serverModeFace(status);
    // Animates when the title differs from the one painted before, so it must be worked out ahead
    // of the two assignments below.
    const bool animate = serverFacePainted_ && face.title != currentStatus_;
    serverFacePainted_ = true;
    currentStatus_ = face.title;
    setStatus(face.title, faceColor(face.titleColor));
    setTrack(faceColor(face.trackColor), animate);
    setKnob(face.knobOn, animate);
    updateServerButtonTitle();
    refreshServerInfoArea();
    renderServerMessage();
    updateHostPollTimer();
}

void MainWindow::renderServerMessage() {
    if (uiMode_ != UIMode::Server) return;
    const FaceMessage message = serverModeMessage(actions_.personalServerStatus());
    setMessageText(message.text, message.kind);
}

void MainWindow::serverToggleAction() {
    const PersonalServerStatus status = actions_.personalServerStatus();
    // The order of the tests matters: a busy host ignores the click, a running one can be stopped
    // even while the VPN is up, and the VPN check blocks nothing but a start.
    if (status.busy) return;
    if (status.hostState == HostState::Running) {
        actions_.stopPersonalServer();
    } else if (!status.configured) {
        actions_.showPersonalServer();
    } else if (actions_.connectionState() != ConnectionState::Disconnected) {
        setMessageText(L(platform::kConnectedToVpnText), MessageKind::OrangeUpper);
    } else {
        actions_.startPersonalServer();
    }
}

void MainWindow::updateHostPollTimer() {
    const bool wanted = uiMode_ == UIMode::Server &&
                        actions_.personalServerStatus().hostState == HostState::Running;
    // Renders call this repeatedly; a timer already in the wanted state is left alone, so they
    // neither restart nor double the poll.
    if (wanted == hostPollTimer_.valid()) return;
    if (wanted) {
        scheduleHostPoll();
    } else {
        hostPollTimer_.cancel();
        hostPollTimer_ = TaskHandle();
    }
}

void MainWindow::scheduleHostPoll() {
    hostPollTimer_ =
        queue_.postAfter(kHostPollInterval, [this, alive = std::weak_ptr<int>(alive_)] {
            if (!alive.lock() || !hostPollTimer_.valid()) return;
            // The next poll is booked before the refresh. If the refresh leads back to
            // updateHostPollTimer and the host has stopped, that call cancels the new handle;
            // booked afterwards, the poll would start again.
            scheduleHostPoll();
            actions_.refreshPersonalServerStatus();
        });
}

}  // namespace kova
