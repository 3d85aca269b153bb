/*
 * Walks the personal-server window through its screens, one timed look at a time. start() opens
 * the window and posts the first step(); each step reads the window's screen and setup run, then
 * takes a picture and presses the button that leads on, ends the walk, or posts another look
 * through poll(). Between looks the walk remembers its place in phase_, and Done makes a later
 * step return without touching the window. The walk ends through finish(), which reports a status,
 * or through a failed save in picture(), which does not.
 */
#include "ui/PersonalServerTour.h"

#include "ui/PersonalServerScreen.h"
#include "ui/PersonalServerWindowController.h"

namespace kova {

PersonalServerTour::PersonalServerTour(PersonalServerControls& agent, MainQueue& queue,
                                       std::ostream& out, Steps steps)
    : agent_(agent), queue_(queue), out_(out), steps_(std::move(steps)) {}

void PersonalServerTour::start() {
    window_ = steps_.open ? steps_.open() : nullptr;
    // Having no window to show is no failure: the walk ends with status 0 and takes no pictures.
    if (!window_) return finish(0, "");
    // The first look waits for the agent's first status and the window's render.
    poll(kSettleTime);
}

void PersonalServerTour::poll(Duration after) {
    // The queued task may run after the tour is destroyed. It holds a weak reference to alive_,
    // which dies with the tour, so lock() fails and `this` is left alone.
    const std::weak_ptr<int> alive = alive_;
    queue_.postAfter(after, [this, alive] {
        if (alive.lock()) step();
    });
}

// One look at the window: takes the phase's picture once its screen shows, presses the
// button that leads on, or looks again later.
void PersonalServerTour::step() {
    if (phase_ == Phase::Done) return;
    const PersonalServerSetupRun& run = window_->setupRun();
    const PersonalServerScreen screen = window_->derivedState();
    switch (phase_) {
        case Phase::Setup:
            if (screen != PersonalServerScreen::Setup) {
                return finish(1, "the personal-server window shows screen " +
                                     std::to_string(static_cast<int>(screen)) +
                                     " instead of the setup form");
            }
            picture("personal-server-setup");
            // picture() sets Done when the save fails. Without this check the assignment below
            // would bring an ended walk back to life; the same holds after each picture further
            // down.
            if (phase_ == Phase::Done) return;
            phase_ = Phase::Progress;
            window_->setUpTapped();  // as the form's "Continue"
            // Into the setup: past its first, instant stage.
            return poll(kSettleTime);
        case Phase::Progress:
            if (run.setupRunning) {
                picture("personal-server-progress");
            } else {
                out_ << "Screenshot tour: the setup ended before its progress was pictured"
                     << std::endl;
            }
            if (phase_ == Phase::Done) return;
            phase_ = Phase::SetUp;
            break;
        case Phase::SetUp:
            if (run.setupFailed) {
                return finish(1, "the personal server's setup failed at stage " +
                                     std::to_string(run.setupStage) + ": " + run.setupError);
            }
            // Neither failed nor succeeded means the setup is still going, so look again later.
            if (!run.setupSucceeded) break;
            picture("personal-server-set-up");
            if (phase_ == Phase::Done) return;
            phase_ = Phase::Running;
            window_->dismissSetupTapped();  // as "Done"
            break;
        case Phase::Running:
            if (screen != PersonalServerScreen::Running || agent_.connectedClients() < 1) break;
            picture("personal-server-running");
            if (phase_ == Phase::Done) return;
            phase_ = Phase::Unreachable;
            // The window marks the new run as running within this call, so the next look cannot
            // mistake an older result for the retry's.
            window_->retryReachabilityTapped();
            break;
        case Phase::Unreachable:
            if (run.setupRunning) break;
            if (run.setupSucceeded) {
                out_ << "Screenshot tour: the server was reachable again, so the router's "
                        "advice was not pictured"
                     << std::endl;
                window_->dismissSetupTapped();
                return finish(0, "");
            }
            // A failure at the reachability stage is the outcome wanted here; one at another stage
            // ends the walk with status 1.
            if (run.setupStage != kReachabilityStage) {
                return finish(1, "the reachability check failed at stage " +
                                     std::to_string(run.setupStage) + ": " + run.setupError);
            }
            picture("personal-server-unreachable");
            if (phase_ == Phase::Done) return;
            return finish(0, "");
        case Phase::Done:
            return;
    }
    // Cases that break out of the switch land here and look again after kPollInterval.
    poll();
}

// Sets Done without going through finish(), so steps_.done is not called after a failed save.
// Callers must test phase_ before they move on.
void PersonalServerTour::picture(const std::string& moment) {
    // A failed save has ended the run already.
    if (!steps_.save(window_->grab(), moment)) phase_ = Phase::Done;
}

void PersonalServerTour::finish(int status, const std::string& why) {
    phase_ = Phase::Done;
    if (steps_.done) steps_.done(status, why);
}

}  // namespace kova
