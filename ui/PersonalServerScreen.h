// Which screen the personal-server window shows, and the face of its progress screen,
// decided from the window's own setup run, the agent and the VPN client. Plain
// functions, no widgets, so the order of the decision can be checked on its own.
#pragma once

#include <string>

#include "app/SharedTypes.h"
#include "personal_server/PersonalServerControls.h"

namespace kova {

// The screens by their codes.
enum class PersonalServerScreen : int {
    Setup = 0,
    Progress = 1,
    Busy = 2,
    Stopped = 3,
    Running = 4,
    Conflict = 5,
    Error = 6,
};

// A setup or reachability retry started from the window, from its start until the
// user leaves its result.
struct PersonalServerSetupRun {
    bool setupRunning = false;
    bool setupFailed = false;
    bool setupSucceeded = false;
    int setupStage = 0;  // the stage last reported; 7 after success
    std::string setupLabel;
    std::string setupError;

    [[nodiscard]] bool shown() const { return setupRunning || setupFailed || setupSucceeded; }
};

[[nodiscard]] PersonalServerScreen derivedState(const PersonalServerSetupRun& run,
                                                const PersonalServerControls& agent,
                                                ConnectionState vpn);

enum class PersonalServerTone { Accent, Green, Orange, Red, Grey };

// The top of the progress screen: title, the bar's colour and filled eighths.
struct PersonalServerProgressFace {
    std::string title;
    PersonalServerTone tone = PersonalServerTone::Accent;
    int filledEighths = 0;  // 0–8
    // Setup succeeded but the router still has to let connections in.
    bool oneMoreStep = false;
    // The failure was the check from the outside: the router or provider prose follows.
    bool unreachable = false;
};

[[nodiscard]] PersonalServerProgressFace progressFace(const PersonalServerSetupRun& run,
                                                      const PersonalServerControls& agent);

// The stage that reports the check from the outside.
inline constexpr int kReachabilityStage = 6;

}  // namespace kova
