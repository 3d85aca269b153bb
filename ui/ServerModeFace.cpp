/*
 * Maps one personal-server status to the switch's face, the message line and the connection line.
 * The three functions are independent and stateless, each testing conditions in order and
 * returning at the first match, so the order of the tests decides what wins when several hold.
 */
#include "ui/ServerModeFace.h"

#include "core/Localization.h"
#include "core/PlatformConstants.h"

namespace kova {

ServerFace serverModeFace(const PersonalServerStatus& status) {
    const bool running = status.hostState == HostState::Running;
    if (status.busy || status.hostState == HostState::Starting) {
        // The knob shows where the server is heading: on while starting, and still on during a
        // stop until the host is no longer Running.
        return {status.busyTitle.empty() ? L("Starting…") : status.busyTitle, FaceColor::Orange,
                FaceColor::Yellow, running || !status.stopping};
    }
    if (running) {
        const bool unreachable = status.reachability == 2;
        return {L("Running"), unreachable ? FaceColor::Orange : FaceColor::Green,
                unreachable ? FaceColor::Yellow : FaceColor::Green, true};
    }
    // A Failed host also lands here and looks stopped; the error itself is carried by
    // serverModeMessage.
    return {status.configured ? L("Stopped") : L("Not configured"), FaceColor::Secondary,
            FaceColor::IdleTrack, false};
}

FaceMessage serverModeMessage(const PersonalServerStatus& status) {
    if (status.busy || status.hostState == HostState::Starting) {
        return {
            status.busyTitle.empty() ? L(platform::kGettingReadyToAcceptText) : status.busyTitle,
            MessageKind::Plain};
    }
    if (status.hostState == HostState::Failed) {
        return {status.lastError.empty() ? L("The server stopped unexpectedly.") : status.lastError,
                MessageKind::Red};
    }
    // Tested before Running, or a running server that cannot be reached would read "Waiting for
    // connections". It needs only a configured server, so a stopped one can show it too.
    if (status.configured && status.reachability == 2) {
        return {L("Not reachable from outside"), MessageKind::OrangeUpper};
    }
    if (status.hostState == HostState::Running) {
        return {L("Waiting for connections"), MessageKind::GreenUpper};
    }
    if (!status.configured) return {L("Configure your personal server"), MessageKind::Upper};
    return {L("Ready to start"), MessageKind::GreenUpper};
}

std::string serverModeConnectionLine(const PersonalServerStatus& status) {
    if (status.hostState == HostState::Running) {
        return format(L("Users: %ld").c_str(), status.connectedClients);
    }
    // Without running, the line gives the published address, or a dash while none is known; an
    // unconfigured server gets an empty line.
    if (status.configured) {
        return format(L("IP: %s").c_str(), status.publishedIPv4.value_or("—").c_str());
    }
    return "";
}

}  // namespace kova
