/*
 * Turns the setup run, the agent's answers and the VPN state into a screen and a progress face.
 * Both functions only read their arguments, and in both the first matching case wins.
 */
#include "ui/PersonalServerScreen.h"

#include <algorithm>

#include "core/Localization.h"

namespace kova {

PersonalServerScreen derivedState(const PersonalServerSetupRun& run,
                                  const PersonalServerControls& agent, ConnectionState vpn) {
    // Comes before busy, or the agent's own work during a setup would hide its progress.
    if (run.shown()) return PersonalServerScreen::Progress;
    const std::int64_t host = agent.hostState();
    if (agent.busy() || host == toInt(HostState::Starting)) return PersonalServerScreen::Busy;
    if (host == toInt(HostState::Running)) return PersonalServerScreen::Running;
    if (host == toInt(HostState::Failed)) return PersonalServerScreen::Error;
    // Comes after running and failed, so those stay visible under a VPN, and before configured, so
    // a computer without a server gets the conflict too.
    if (vpn != ConnectionState::Disconnected) return PersonalServerScreen::Conflict;
    if (agent.configured()) return PersonalServerScreen::Stopped;
    return PersonalServerScreen::Setup;
}

PersonalServerProgressFace progressFace(const PersonalServerSetupRun& run,
                                        const PersonalServerControls& agent) {
    PersonalServerProgressFace face;
    // Stage 3 gives 4, a stage below zero gives 0, and the count is the ceiling.
    face.filledEighths = std::clamp(run.setupStage + 1, 0, kSetupStageCount);
    if (run.setupFailed) {
        face.unreachable = run.setupStage == kReachabilityStage;
        face.title = face.unreachable ? L("Warning") : L("Setup failed");
        face.tone = face.unreachable ? PersonalServerTone::Orange : PersonalServerTone::Red;
    } else if (run.setupSucceeded) {
        // Only reachability 1 clears the extra step; any other value keeps it.
        face.oneMoreStep = agent.needsManualPortForward() && agent.reachability() != 1;
        face.title = L("Your personal server is running");
        face.tone = face.oneMoreStep ? PersonalServerTone::Orange : PersonalServerTone::Green;
        face.filledEighths = kSetupStageCount;
    } else {
        face.title = L("Setting up your personal server");
        face.tone = PersonalServerTone::Accent;
    }
    return face;
}

}  // namespace kova
