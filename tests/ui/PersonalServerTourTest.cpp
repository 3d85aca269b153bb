// The personal-server part of the picture tour on virtual time: the window's screens
// pictured in order as the agent moves, the buttons it presses, and how it ends.
#include <gtest/gtest.h>

#include <sstream>

#include "core/VirtualMainQueue.h"
#include "tests/support/ScriptedAlerts.h"
#include "ui/PersonalServerDemo.h"
#include "ui/PersonalServerTour.h"
#include "ui/PersonalServerWindowController.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

// Public: each case of the table plays on the fixture.
class PersonalServerTourTest : public ::testing::Test {
  public:
    // Builds the tour on the fixture's agent and queue and starts it. The fixture owns the window
    // and hands the tour a bare pointer, so the window must outlive the tour. With `withWindow`
    // false the open step returns null.
    void startTour(bool withWindow = true) {
        tour = std::make_unique<PersonalServerTour>(
            agent, queue, out,
            PersonalServerTour::Steps{
                .open = [this, withWindow]() -> PersonalServerWindowController* {
                    if (!withWindow) return nullptr;
                    window = std::make_unique<PersonalServerWindowController>(agent, host, queue,
                                                                              alerts);
                    window->showWindow();
                    return window.get();
                },
                .save =
                    [this](const QPixmap& picture, const std::string& moment) {
                        EXPECT_FALSE(picture.isNull()) << moment;
                        shots.push_back(moment);
                        return true;
                    },
                .done =
                    [this](int status, const std::string& why) {
                        // `finished` is empty until the tour ends, which tells "still going" apart
                        // from an end with status 0.
                        EXPECT_FALSE(finished) << "ended twice";
                        finished = status;
                        reason = why;
                    },
            });
        tour->start();
    }

    // Setup runs to its end with the server up; `clients` connected.
    void setUpAndRun(long clients) {
        // The first wait lets the tour picture the form and press Continue, which is what makes
        // the agent's setup call counted below. A failed ASSERT leaves only this helper, not the
        // calling test.
        queue.advance(400ms);
        ASSERT_EQ(agent.count("setUpWithProgress"), 1);
        agent.progress(1, "Asking your router…");
        queue.advance(400ms);
        agent.progress(5, "Starting the server…");
        queue.advance(1s);
        // The agent's state is filled in before the completion is called, so whoever reads it on
        // completion already finds a configured, running server.
        agent.setConfigured(true);
        agent.id = 7;
        agent.host = 2;
        agent.isRunning = true;
        // With 0 clients the tour stops after the set-up picture; with 1 it can go on to the
        // running screen.
        agent.info["clients"] = clients;
        agent.setupCompletion(true, kSetupStageFinished, std::nullopt);
        queue.advance(100ms);
    }

    // Members are destroyed in reverse order: the tour goes first, then the window, and only then
    // the agent, host, queue and alerts they were built on.
    VirtualMainQueue queue;
    PersonalServerDemoAgent agent;
    PersonalServerDemoHost host;
    test::ScriptedAlerts alerts;
    std::unique_ptr<PersonalServerWindowController> window;
    std::ostringstream out;
    std::vector<std::string> shots;
    std::optional<int> finished;
    std::string reason;
    std::unique_ptr<PersonalServerTour> tour;
};

TEST_F(PersonalServerTourTest, EachScreenInOrderThenTheFailedRetryEndsWithZero) {
    startTour();
    EXPECT_TRUE(shots.empty()) << "pictured before the window's first render settled";
    queue.advance(400ms);
    EXPECT_EQ(shots, std::vector<std::string>{"personal-server-setup"});
    EXPECT_TRUE(window->setupRun().setupRunning) << "the form's Continue was not pressed";

    setUpAndRun(0);
    EXPECT_EQ(shots, (std::vector<std::string>{"personal-server-setup", "personal-server-progress",
                                               "personal-server-set-up"}));
    EXPECT_FALSE(window->setupRun().shown()) << "the result was not left with Done";
    EXPECT_EQ(window->derivedState(), PersonalServerScreen::Running);
    // Running, but nobody connected yet: the tour waits for a client.
    queue.advance(2s);
    // Still the three setup pictures: time alone doesn't move the tour on, and the retry isn't
    // pressed before the running screen is pictured.
    EXPECT_EQ(shots.size(), 3u);
    EXPECT_EQ(agent.count("retryReachabilityWithProgress"), 0);
    agent.info["clients"] = 1;
    // Changing `info` is followed by an announcement, so that those observing the agent learn of
    // the new client.
    agent.announce();
    queue.advance(100ms);
    EXPECT_EQ(shots.back(), "personal-server-running");
    EXPECT_EQ(agent.count("retryReachabilityWithProgress"), 1);

    queue.advance(1s);
    EXPECT_FALSE(finished) << "ended while the check from the outside ran";
    agent.reachable = 2;
    agent.verifyFails = 1;
    // This completion answers the retry, not the setup. Its failure brings up the screen the last
    // picture needs, so the tour ends with status 0 and no reason.
    agent.setupCompletion(false, kReachabilityStage, "Not reachable from the internet.");
    queue.advance(100ms);
    EXPECT_EQ(shots, (std::vector<std::string>{"personal-server-setup", "personal-server-progress",
                                               "personal-server-set-up", "personal-server-running",
                                               "personal-server-unreachable"}));
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(window->derivedState(), PersonalServerScreen::Progress) << "the router advice";
    queue.advance(10s);
    EXPECT_EQ(shots.size(), 5u) << "pictures after the end";
}

TEST_F(PersonalServerTourTest, HowItEndsWhenTheWalkCannotGoThrough) {
    struct Case {
        const char* name;
        // Called after the tour has started but before virtual time moves, so each play has to
        // advance the queue itself.
        std::function<void(PersonalServerTourTest&)> play;
        std::vector<std::string> shots;
        int status;
        std::string reasonPart;  // in the reason, or in the output when the status is 0
    };
    const std::vector<Case> cases = {
        {"setup fails",
         [](PersonalServerTourTest& t) {
             t.queue.advance(400ms);
             t.agent.progress(3, "Installing…");
             // The stage and the message passed here both come back in the reason, as "failed at
             // stage 3: …", with status 1.
             t.agent.setupCompletion(false, 3, "Couldn’t install the background service.");
             t.queue.advance(600ms);
         },
         {"personal-server-setup"},
         1,
         "failed at stage 3: Couldn’t install the background service."},
        {"setup ends before its progress",
         [](PersonalServerTourTest& t) {
             t.queue.advance(400ms);
             t.agent.setConfigured(true);
             t.agent.host = 2;
             t.agent.isRunning = true;
             t.agent.info["clients"] = 2;
             // No progress was reported before this, so the progress picture is skipped and noted
             // in the output. The 2 clients are already there, so 600ms covers the set-up and
             // running pictures and the press of retry, which the next completion answers.
             t.agent.setupCompletion(true, kSetupStageFinished, std::nullopt);
             t.queue.advance(600ms);
             t.agent.setupCompletion(false, kReachabilityStage, "Not reachable.");
             t.queue.advance(100ms);
         },
         {"personal-server-setup", "personal-server-set-up", "personal-server-running",
          "personal-server-unreachable"},
         0,
         "the setup ended before its progress was pictured"},
        {"the server is set up already",
         [](PersonalServerTourTest& t) {
             // The window is already open, but its first picture is still due. By then the agent
             // is configured, so the tour finds another screen than the form and ends with status
             // 1 and no pictures.
             t.agent.setConfigured(true);
             t.agent.host = 2;
             t.queue.advance(400ms);
         },
         {},
         1,
         "shows screen 4 instead of the setup form"},
        {"the retry passes",
         [](PersonalServerTourTest& t) {
             t.setUpAndRun(1);
             t.queue.advance(100ms);
             // A passed retry leaves no unreachable screen to picture: four pictures instead of
             // five, still status 0, with a note in the output.
             t.agent.setupCompletion(true, kSetupStageFinished, std::nullopt);
             t.queue.advance(100ms);
         },
         {"personal-server-setup", "personal-server-progress", "personal-server-set-up",
          "personal-server-running"},
         0,
         "the router's advice was not pictured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh agent resets the call counts, which setUpAndRun relies on when it expects
        // exactly one setup call. It is replaced while no window or tour from the previous case
        // exists. The queue is not replaced, so virtual time runs on from case to case.
        agent = PersonalServerDemoAgent{};
        shots.clear();
        finished.reset();
        reason.clear();
        // Emptied so that a note from an earlier case cannot satisfy this one's search.
        out.str("");
        startTour();
        c.play(*this);
        EXPECT_EQ(shots, c.shots);
        EXPECT_EQ(finished, c.status);
        EXPECT_NE((c.status == 0 ? out.str() : reason).find(c.reasonPart), std::string::npos)
            << reason << out.str();
        // The tour goes before the window it points to, and both before the next round replaces
        // the agent.
        tour.reset();
        window.reset();
    }
}

TEST_F(PersonalServerTourTest, WithoutAWindowItEndsAtOnceWithZero) {
    startTour(false);
    // Checked before the queue moves: the end is reported from within start() itself.
    EXPECT_EQ(finished, 0);
    queue.advance(5s);
    EXPECT_TRUE(shots.empty());
}

}  // namespace
}  // namespace kova
