// The application controller's side of the personal-server window: it opens only once
// an agent is given, is made once and shown again, goes with its agent, and the web
// token for the people page comes from the session endpoints.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "core/VirtualMainQueue.h"
#include "tests/support/FakeSessionEndpoints.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"
#include "ui/AppDelegateActions.h"
#include "ui/PersonalServerDemo.h"
#include "ui/PersonalServerWindowController.h"

namespace kova {
namespace {

// Runs a real AppDelegate and its actions against fakes, with a demo agent standing for the
// server. The app is built from the members declared above it and the actions from the app and the
// browser, so the declaration order matters. One test follows the window's lifetime through the
// agent it is given; the other sends token requests to the fake endpoints and answers them by
// hand.
class PersonalServerOpeningTest : public ::testing::Test {
  protected:
    test::TempDir home;
    VirtualMainQueue queue;
    MemoryUserDefaults defaults;
    RecordingLog systemLog;
    test::FakeStatusMenu menu;
    test::ScriptedAlerts alerts;
    test::FakeSessionEndpoints sessions;
    test::RecordingBrowser browser;
    test::RecordingMainWindow* window = nullptr;
    AppDelegate app{AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = test::RecordingMainWindow::factoryInto(window),
        .dataHome = home.path(),
        .sessionEndpoints = &sessions,
    }};
    AppDelegateActions actions{app, browser, {}};
    PersonalServerDemoAgent agent;
};

TEST_F(PersonalServerOpeningTest, OpensOnceAnAgentIsGivenAndGoesWithIt) {
    actions.showPersonalServer();
    EXPECT_EQ(actions.personalServerWindow(), nullptr);

    actions.setPersonalServer(&agent);
    actions.showPersonalServer();
    PersonalServerWindowController* opened = actions.personalServerWindow();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->isVisible());
    // Closing only hides the window: the controller stays alive, which is why the same pointer
    // must come back below.
    opened->close();
    actions.showPersonalServer();
    EXPECT_EQ(actions.personalServerWindow(), opened) << "made once, shown again";
    EXPECT_TRUE(opened->isVisible());
    // Two showings still leave one observer; a second controller or a repeated registration would
    // raise the count.
    EXPECT_EQ(agent.observerCount(), 1u);

    // Taking the agent away destroys the controller, so `opened` dangles from here on and must not
    // be used again.
    actions.setPersonalServer(nullptr);
    EXPECT_EQ(actions.personalServerWindow(), nullptr);
    EXPECT_EQ(agent.observerCount(), 0u);
}

TEST_F(PersonalServerOpeningTest, WebTokenIsTheBackendsNonEmptyAnswer) {
    std::vector<std::optional<std::string>> answers;
    const auto record = [&](std::optional<std::string> token) { answers.push_back(token); };
    actions.requestWebTokenWithToken("session", record);
    actions.requestWebTokenWithToken("session", record);
    actions.requestWebTokenWithToken("session", record);
    ASSERT_EQ(sessions.waiting(), 3);
    EXPECT_EQ(sessions.requests[0].credential, "session");
    sessions.answerWebToken(std::string("web"));
    // An empty token counts as no token and reaches the callback as nullopt, just like the error
    // after it.
    sessions.answerWebToken(std::string());
    sessions.answerWebToken(test::apiError(-1, "unreachable"));
    EXPECT_EQ(answers,
              (std::vector<std::optional<std::string>>{"web", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace kova
