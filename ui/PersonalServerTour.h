// The personal-server part of the window's demonstration run: it opens the
// personal-server window through the application, with the real agent behind it, and
// pictures each screen a person meets on the way, in order:
//   personal-server-setup (the form), personal-server-progress (a setup stage running),
//   personal-server-set-up (the setup's result), personal-server-running (running with a
//   client), personal-server-unreachable (a retried check from the outside failed: the
//   router prose with its change-port link).
// It presses the window's own buttons as a user would and waits for the agent between
// them, looking every kPollInterval. A moment that passes before its picture is left out
// and said; a retried check that passes again ends the walk without the last picture.
// A setup that fails ends it with status 1 and the failure. It has no time limit of its
// own: the caller's ends a walk that is stuck. Main thread only.
#pragma once

#include <QPixmap>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/MainQueue.h"
#include "personal_server/PersonalServerControls.h"

namespace kova {

class PersonalServerWindowController;

class PersonalServerTour {
  public:
    static constexpr Duration kSettleTime = std::chrono::milliseconds(400);
    static constexpr Duration kPollInterval = std::chrono::milliseconds(100);

    struct Steps {
        // Opens (or raises) the window; none when the application has no agent to show.
        std::function<PersonalServerWindowController*()> open;
        // Saves a picture under the moment's name; false ends the run (the caller said why).
        std::function<bool(const QPixmap& picture, const std::string& moment)> save;
        // Called once at the end: 0 when the walk went through, else 1 and why.
        std::function<void(int status, const std::string& why)> done;
    };

    // `out` gets a line for each moment left out.
    PersonalServerTour(PersonalServerControls& agent, MainQueue& queue, std::ostream& out,
                       Steps steps);
    PersonalServerTour(const PersonalServerTour&) = delete;
    PersonalServerTour& operator=(const PersonalServerTour&) = delete;

    void start();

  private:
    enum class Phase { Setup, Progress, SetUp, Running, Unreachable, Done };

    void poll(Duration after = kPollInterval);
    void step();
    void picture(const std::string& moment);
    void finish(int status, const std::string& why);

    PersonalServerControls& agent_;
    MainQueue& queue_;
    std::ostream& out_;
    Steps steps_;
    PersonalServerWindowController* window_ = nullptr;
    Phase phase_ = Phase::Setup;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
