// The personal-server window driven through its widgets with a made-up agent: the
// order of the screen decision, the setup's progress and failures, the unreachable
// prose and its port link, home-network access, delete, rename, invite, the VPN
// conflict, and the About box's daemon version.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include "core/VirtualMainQueue.h"
#include "tests/support/ScriptedAlerts.h"
#include "ui/AboutBox.h"
#include "ui/PersonalServerDemo.h"
#include "ui/PersonalServerScreen.h"
#include "ui/PersonalServerWidgets.h"
#include "ui/PersonalServerWindowController.h"
#include "ui/QtAlertPresenter.h"

namespace kova {
namespace {

using Screen = PersonalServerScreen;

// ---- The decision, as a table ----

struct StateCase {
    // Printed when a row fails, so each name states the precedence its row pins down.
    const char* name;
    PersonalServerSetupRun run;
    bool busy;
    HostState host;
    ConnectionState vpn;
    bool configured;
    Screen expected;
};

// This maker and the two below it set one flag each and leave the rest of the run at its defaults,
// so a row tests that flag alone.
PersonalServerSetupRun running() {
    PersonalServerSetupRun run;
    run.setupRunning = true;
    return run;
}
PersonalServerSetupRun failed() {
    PersonalServerSetupRun run;
    run.setupFailed = true;
    return run;
}
PersonalServerSetupRun succeeded() {
    PersonalServerSetupRun run;
    run.setupSucceeded = true;
    return run;
}

// Rows set several claims at once to prove which one wins. The first has a running setup, a busy
// agent, a failed host and a connected VPN, and still expects Progress. Read downwards, the order
// is: a shown run, busy or starting, running, failed, the VPN, and last whether a server is
// configured. Moving one of these checks in derivedState() breaks the row that pairs it with its
// neighbour.
TEST(PersonalServerDerivedStateTest, DecidesInOrder) {
    using CS = ConnectionState;
    const StateCase cases[] = {
        {"a run shown beats a busy, failed agent", running(), true, HostState::Failed,
         CS::Connected, true, Screen::Progress},
        {"a failed run stays shown", failed(), false, HostState::Running, CS::Disconnected, true,
         Screen::Progress},
        {"a succeeded run stays shown", succeeded(), false, HostState::Stopped, CS::Disconnected,
         false, Screen::Progress},
        {"busy beats running", {}, true, HostState::Running, CS::Disconnected, true, Screen::Busy},
        {"host starting is busy",
         {},
         false,
         HostState::Starting,
         CS::Connected,
         true,
         Screen::Busy},
        {"running beats the VPN",
         {},
         false,
         HostState::Running,
         CS::Connected,
         true,
         Screen::Running},
        {"failed beats the VPN", {}, false, HostState::Failed, CS::Connecting, true, Screen::Error},
        {"stopped while connecting",
         {},
         false,
         HostState::Stopped,
         CS::Connecting,
         true,
         Screen::Conflict},
        {"the VPN beats setup",
         {},
         false,
         HostState::Stopped,
         CS::GettingReady,
         false,
         Screen::Conflict},
        {"stopped", {}, false, HostState::Stopped, CS::Disconnected, true, Screen::Stopped},
        {"not configured", {}, false, HostState::Stopped, CS::Disconnected, false, Screen::Setup},
    };
    for (const StateCase& c : cases) {
        // A new agent for each row, so nothing set for one case leaks into the next.
        PersonalServerDemoAgent agent;
        agent.isBusy = c.busy;
        // The agent keeps the host state as a plain integer, which lets it hold values the enum
        // does not have; the case after the loop uses that.
        agent.host = toInt(c.host);
        agent.setConfigured(c.configured);
        EXPECT_EQ(derivedState(c.run, agent, c.vpn), c.expected) << c.name;
    }
    PersonalServerDemoAgent unknown;
    // With no run, no VPN and a configured server, an unknown number has to fall through to
    // Stopped, not to Setup or an error.
    unknown.host = 7;
    unknown.setConfigured(true);
    EXPECT_EQ(derivedState({}, unknown, ConnectionState::Disconnected), Screen::Stopped)
        << "an unknown host state reads as stopped";
}

// ---- The window ----

class PersonalServerWindowTest : public ::testing::Test {
  protected:
    // Tests prepare the agent and the host before calling this, because the window shows their
    // state as soon as it opens. A later change reaches the widgets only through another render,
    // which the tests usually cause with agent.announce().
    void open() {
        window = std::make_unique<PersonalServerWindowController>(agent, host, queue, alerts);
        window->showWindow();
    }

    // A new agent for the next case of a table; the window on the old one goes first.
    void fresh() {
        // The window is an observer of this agent and takes itself off on destruction, so it has
        // to go before the agent is overwritten. Only the agent starts anew here: the alerts, the
        // host and the queue keep what earlier cases left in them.
        window.reset();
        agent = PersonalServerDemoAgent{};
    }

    // The host state is left alone: a new agent counts as stopped, and a test that wants Running
    // or Failed may set it before or after this call.
    void configuredStopped() {
        agent.setConfigured(true);
        agent.name = "Anna’s Mac";
    }

    // Asked for on each call, so the lookups below search what the latest render shows and do not
    // lean on a widget kept from before it.
    QWidget& content() {
        QWidget* shown = window->content();
        EXPECT_NE(shown, nullptr);
        return *shown;
    }
    // Matches the whole caption and gives null when no button has it. A test may use that null to
    // prove a button is absent, while click() turns it into a failure.
    QPushButton* button(const QString& text) {
        for (QPushButton* b : content().findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
        return nullptr;
    }
    // A missing label reads as an empty string, so a comparison with real text fails without a
    // crash. To tell a missing label from an empty one, use has().
    QString text(const char* name) {
        auto* label = content().findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }
    // Searches for a plain QWidget, so it finds a named widget of whatever class. It tells whether
    // the widget exists in the content, not whether it is visible.
    bool has(const char* name) {
        return content().findChild<QWidget*>(QString::fromLatin1(name)) != nullptr;
    }
    // The drawn pieces have no meta-object of their own: found by name, then cast.
    PersonalServerProgressBar* bar() {
        return dynamic_cast<PersonalServerProgressBar*>(
            content().findChild<QWidget*>(QStringLiteral("progressBar")));
    }
    PersonalServerLamp* lamp() {
        return dynamic_cast<PersonalServerLamp*>(
            content().findChild<QWidget*>(QStringLiteral("panelLamp")));
    }
    // The object name ends in the mode's integer value, so the window has to number its radio
    // buttons by the same enum values.
    QRadioButton* radio(LanAccessMode mode) {
        return content().findChild<QRadioButton*>(QStringLiteral("lanMode%1").arg(toInt(mode)));
    }
    // The assertion leaves only this helper when the button is null; the calling test records the
    // failure and goes on. Processing events afterwards lets whatever the click posted to Qt run
    // before the test looks at the result. It does not move the virtual queue, whose delayed work
    // waits for advanceSeconds().
    void click(QAbstractButton* b) {
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    }
    // Runs a setup from the setup screen's "Continue" up to `stage`.
    void setUpTo(int stage) {
        // The click has to come first, since it starts the run that the progress report belongs
        // to. The report jumps straight to the stage asked for, without passing through those
        // before it. The window must already show the setup screen, or there is no "Continue" to
        // press.
        click(button("Continue"));
        agent.progress(stage, labelForSetupStage(stage));
    }
    // Looks a footer button up by its place, not its caption, so a test can check which caption
    // stands on which side. A missing button reads as empty.
    QString footer(const char* which) {
        auto* b = content().findChild<QPushButton*>(QString::fromLatin1(which));
        return b ? b->text() : QString();
    }
    // The button that Return would press. Tests compare it by pointer with button(), which ties
    // the default to a caption.
    QPushButton* defaultButton() {
        for (QPushButton* b : content().findChildren<QPushButton*>()) {
            if (b->isDefault()) return b;
        }
        return nullptr;
    }

    VirtualMainQueue queue;
    PersonalServerDemoAgent agent;
    PersonalServerDemoHost host;
    test::ScriptedAlerts alerts;
    // Declared last so that it is destroyed first, while the agent, host, queue and alerts it
    // works with still exist.
    std::unique_ptr<PersonalServerWindowController> window;
};

TEST_F(PersonalServerWindowTest, OpensTitledAndObservingAndAsksForAFreshStatus) {
    open();
    EXPECT_EQ(window->windowTitle(), "Personal Server");
    EXPECT_EQ(window->width(), 460);
    EXPECT_EQ(window->derivedState(), Screen::Setup);
    // One registration per window, gone again once the window is destroyed; fresh() depends on the
    // second half of this.
    EXPECT_EQ(agent.observerCount(), 1u);
    EXPECT_GE(agent.count("refreshStatus"), 2) << "opening and showing";
    window.reset();
    EXPECT_EQ(agent.observerCount(), 0u);
}

TEST_F(PersonalServerWindowTest, ConflictScreenWhileTheVPNIsConnected) {
    configuredStopped();
    host.state = ConnectionState::Connected;
    open();
    ASSERT_EQ(window->derivedState(), Screen::Conflict);
    EXPECT_EQ(text("panelTitle"), "Can’t start right now");
    EXPECT_EQ(text("panelLine"), "This computer is connected to a VPN.");
    ASSERT_NE(button("Start"), nullptr);
    // Start stays visible but disabled while the VPN is up, and the default role goes to the
    // button that clears the conflict.
    EXPECT_FALSE(button("Start")->isEnabled());
    EXPECT_EQ(defaultButton(), button("Disconnect VPN"));

    click(button("Disconnect VPN"));
    EXPECT_EQ(host.disconnects, 1);
    // The test changes the state itself, playing the tunnel that goes down some time after the
    // request.
    host.state = ConnectionState::Disconnected;
    const int renders = window->renderCount();
    // The click schedules a single render 0.4 seconds later. At 0.39 the count is unchanged and
    // the last 0.01 brings exactly one more, so the delay is checked from both sides.
    queue.advanceSeconds(0.39);
    EXPECT_EQ(window->renderCount(), renders);
    queue.advanceSeconds(0.01);
    EXPECT_EQ(window->renderCount(), renders + 1);
    EXPECT_EQ(window->derivedState(), Screen::Stopped);
    EXPECT_TRUE(button("Start")->isEnabled());
}

TEST_F(PersonalServerWindowTest, TheRenderAfterDisconnectIsDroppedWithTheWindow) {
    configuredStopped();
    host.state = ConnectionState::Connected;
    open();
    click(button("Disconnect VPN"));
    // The render scheduled by the click is still waiting in the queue here, and the full second
    // below takes the clock past its 0.4 seconds.
    window.reset();
    queue.advanceSeconds(1);  // must not touch the window
    EXPECT_EQ(host.disconnects, 1);
}

TEST_F(PersonalServerWindowTest, SetupGivesTheNameAndShowsEachStageInEighths) {
    open();
    ASSERT_NE(window->nameField(), nullptr);
    EXPECT_EQ(window->nameField()->placeholderText(), "Home Server");
    // The suggested name is preselected, so the first key typed replaces it.
    EXPECT_TRUE(window->nameField()->hasSelectedText());
    window->nameField()->setText("Studio");
    // Return answers "Continue", the default button.
    QTest::keyClick(window->nameField(), Qt::Key_Return);
    ASSERT_EQ(agent.namesSet, std::vector<std::string>{"Studio"});
    ASSERT_EQ(agent.count("setUpWithProgress"), 1);
    EXPECT_EQ(text("screenTitle"), "Setting up your personal server");
    EXPECT_EQ(text("statusLine"), "Checking prerequisites…");
    // The bar shows the stage plus one: stage 0 right after "Continue" gives 1, stage 3 below
    // gives 4, and the finished stage, 7, fills all 8.
    EXPECT_EQ(bar()->eighths(), 1);
    EXPECT_EQ(footer("footerLeft"), "Cancel");

    agent.progress(3, "Installing the background service…");
    EXPECT_EQ(text("statusLine"), "Installing the background service…");
    EXPECT_EQ(bar()->eighths(), 4);

    // The agent's own notices do not interrupt a run started here.
    const int renders = window->renderCount();
    agent.announce();
    EXPECT_EQ(window->renderCount(), renders);

    agent.setupCompletion(true, kSetupStageFinished, std::nullopt);
    EXPECT_EQ(window->setupRun().setupStage, 7);
    EXPECT_EQ(text("screenTitle"), "Your personal server is running");
    EXPECT_EQ(text("statusLine"), "Setup complete");
    auto* done = bar();
    EXPECT_EQ(done->eighths(), 8);
    EXPECT_EQ(done->color(), toneColor(PersonalServerTone::Green));
    EXPECT_EQ(defaultButton(), button("Done"));

    // Marked as configured before "Done" is pressed: clearing the run hands the decision back to
    // the agent's state, and an unconfigured agent would lead to Setup instead of Stopped.
    agent.setConfigured(true);
    click(button("Done"));
    EXPECT_FALSE(window->setupRun().shown());
    EXPECT_EQ(window->derivedState(), Screen::Stopped);
}

// A failure at stage 6, the outside check, is an orange warning that still offers "Continue". The
// next test shows that a failure at stage 3 is a red error that offers "Close".
TEST_F(PersonalServerWindowTest, FailureAtTheOutsideCheckWarnsWithRouterOrProviderProse) {
    struct Case {
        bool carrierNAT;
        const char* heading;
    };
    for (const Case& c : {Case{false, "Your router isn’t letting connections in"},
                          Case{true, "Your provider doesn’t allow incoming connections"}}) {
        fresh();
        agent.carrierNAT = c.carrierNAT;
        open();
        setUpTo(6);
        agent.setupCompletion(false, 6, "Not reachable");
        EXPECT_EQ(text("screenTitle"), "Warning") << c.heading;
        EXPECT_EQ(bar()->color(), toneColor(PersonalServerTone::Orange));
        EXPECT_EQ(text("statusLine"), "Checking it from the outside…");
        EXPECT_EQ(text("unreachableHeading"), c.heading);
        // The port rule is advice about the user's own router, so it goes away when the provider
        // is the obstacle.
        EXPECT_EQ(has("portRule"), !c.carrierNAT);
        // The agent's message "Not reachable" does not appear as an error line; the prose takes
        // its place.
        EXPECT_FALSE(has("errorLine"));
        EXPECT_EQ(footer("footerLeft"), "Continue");
        EXPECT_EQ(footer("footerRight"), "Try Again");
        EXPECT_EQ(defaultButton(), button("Try Again"));

        // After this failure only the reachability check is repeated, and the bar resumes at stage
        // 1, or two eighths. A failure at an earlier stage runs the whole setup again, as the next
        // test counts.
        click(button("Try Again"));
        EXPECT_EQ(agent.count("retryReachabilityWithProgress"), 1);
        EXPECT_EQ(text("statusLine"), "Asking your router…");
        EXPECT_EQ(bar()->eighths(), 2);
    }
}

TEST_F(PersonalServerWindowTest, FailureElsewhereShowsTheErrorAndTheStagesHelp) {
    struct Case {
        std::optional<std::string> message;
        const char* line;
    };
    // The second case gives no message, and the screen then falls back to a general sentence
    // behind the same "Error:" prefix.
    for (const Case& c : {Case{"The installer was cancelled", "Error: The installer was cancelled"},
                          Case{std::nullopt, "Error: Setup didn’t complete."}}) {
        fresh();
        open();
        setUpTo(3);
        agent.setupCompletion(false, 3, c.message);
        EXPECT_EQ(text("screenTitle"), "Setup failed");
        EXPECT_EQ(bar()->color(), toneColor(PersonalServerTone::Red));
        EXPECT_EQ(text("statusLine"), "Installing the background service…");
        EXPECT_EQ(text("errorLine"), c.line);
        // Compared with the function that supplies the text, so the help can be reworded without
        // touching this test.
        EXPECT_EQ(text("helpText").toStdString(), helpForFailedStage(3));
        EXPECT_EQ(footer("footerLeft"), "Close");
        click(button("Try Again"));
        // Two runs: the one "Continue" started in setUpTo() and the one "Try Again" starts from
        // the beginning.
        EXPECT_EQ(agent.count("setUpWithProgress"), 2);
    }
}

TEST_F(PersonalServerWindowTest, ReportsOfARunTheUserLeftAreDropped) {
    open();
    setUpTo(2);
    // Set before "Cancel", because leaving the run does not stop the agent: with the run no longer
    // shown, its busy flag is what decides the screen.
    agent.isBusy = true;
    click(button("Cancel"));
    EXPECT_EQ(window->derivedState(), Screen::Busy);
    // These calls go through the callbacks of the abandoned run. Neither a late stage nor a late
    // failure may bring its progress screen back.
    agent.progress(5, labelForSetupStage(5));
    agent.isBusy = false;
    agent.setupCompletion(false, 5, "late");
    EXPECT_FALSE(window->setupRun().shown());
    // With the run gone the agent's notices count again, and an agent that is neither busy nor
    // configured leads back to Setup.
    agent.announce();
    EXPECT_EQ(window->derivedState(), Screen::Setup);
}

TEST_F(PersonalServerWindowTest, OneMoreStepAfterSuccessShowsTheProse) {
    open();
    setUpTo(5);
    // Both facts are set before the completion, since that is when the window picks its closing
    // text. A reachable value of 2 reads as "Not reachable" on the running screen, 1 as
    // accessible.
    agent.manualPortForward = true;
    agent.reachable = 2;
    agent.setupCompletion(true, kSetupStageFinished, std::nullopt);
    EXPECT_EQ(text("statusLine"), "Setup complete — one more step needed");
    EXPECT_EQ(bar()->color(), toneColor(PersonalServerTone::Orange));
    EXPECT_TRUE(has("portRule"));
    EXPECT_EQ(defaultButton(), button("Done"));
    // The run itself succeeded, so there is nothing to repeat; the remaining step is the user's.
    EXPECT_EQ(button("Try Again"), nullptr);
}

// The hint depends on how many checks have failed in a row of the table: one failure leaves it
// out, two bring it in, with everything else equal.
TEST_F(PersonalServerWindowTest, ProviderHintFromTheSecondFailedCheck) {
    for (long fails : {1L, 2L}) {
        fresh();
        configuredStopped();
        agent.host = toInt(HostState::Running);
        agent.publishedAddress = "203.0.113.10";
        agent.reachable = 2;
        agent.verifyFails = fails;
        // Without a local address the port rule has no number to name and says "this computer"
        // instead. The port link test below covers the rule with an address in it.
        agent.lanAddress = std::nullopt;
        open();
        EXPECT_EQ(text("panelLine"), "Not reachable · 203.0.113.10:1984 UDP");
        EXPECT_EQ(has("providerHint"), fails > 1) << fails;
        EXPECT_TRUE(text("portRule").contains("this computer"));
        EXPECT_EQ(footer("footerRight"), "Try Again");
    }
}

TEST_F(PersonalServerWindowTest, RunningScreenShowsTheAddressAndTheAccessChooser) {
    configuredStopped();
    agent.host = toInt(HostState::Running);
    agent.reachable = 1;
    agent.publishedAddress = "203.0.113.10";
    open();
    EXPECT_EQ(text("panelTitle"), "Running");
    EXPECT_EQ(text("panelLine"), "Accessible on 203.0.113.10:1984 · UDP");
    EXPECT_EQ(lamp()->color(), toneColor(PersonalServerTone::Green));
    EXPECT_TRUE(radio(LanAccessMode::Owner)->isChecked());
    EXPECT_EQ(footer("footerRight"), "Invite People…");
    click(button("Stop"));
    EXPECT_EQ(agent.count("stopWithCompletion"), 1);

    // The server can be running before its public address is known, or lose it again. The line
    // then says it is being worked out, and does not keep the old address.
    agent.publishedAddress = std::nullopt;
    agent.announce();
    EXPECT_EQ(text("panelLine"), "Working out this computer’s address…");
}

TEST_F(PersonalServerWindowTest, TheChangePortLinkAcceptsOnlyANewPortInRange) {
    // Button 0 accepts the dialog and 1 cancels it. The ports 80 and 70000 are refused with a
    // second alert. 1984 is already in use here, so accepting it does nothing, without complaint.
    // 2000 is stored only when the dialog is accepted.
    struct Case {
        const char* entered;
        int button;
        bool refused;
        std::vector<long> stored;
    };
    const Case cases[] = {
        {"80", 0, true, {}},    {"70000", 0, true, {}},     {"1984", 0, false, {}},
        {"2000", 1, false, {}}, {"2000", 0, false, {2000}},
    };
    for (const Case& c : cases) {
        fresh();
        // fresh() does not clear the alerts, and the checks below count them and read them by
        // position.
        alerts.shown.clear();
        configuredStopped();
        agent.reachable = 2;
        open();
        const QString rule = text("portRule");
        ASSERT_TRUE(rule.contains("href=\"kova:port\"")) << rule.toStdString();
        ASSERT_TRUE(rule.contains(">UDP 1984</a> to 192.168.1.20.")) << rule.toStdString();
        // The answer is queued before the link is followed, because the dialog is answered while
        // the signal is being handled.
        alerts.script.push_back(AlertResponse{c.button, false, c.entered});
        // Sends the label's signal directly, so this table does not depend on where the link is
        // drawn. The next test covers a real click.
        emit content().findChild<QLabel*>("portRule")->linkActivated("kova:port");
        ASSERT_GE(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].title, "Use a different port");
        EXPECT_EQ(alerts.shown[0].textFieldInitial, "1984");
        // One expression serves both outcomes: it is true only for exactly two alerts with the
        // refusal second, and the accepted or cancelled rows need it to be false.
        EXPECT_EQ(alerts.shown.size() == 2 && alerts.shown[1].title == "That port can’t be used",
                  c.refused)
            << c.entered;
        EXPECT_EQ(agent.portsSet, c.stored) << c.entered;
        // A stored port is followed by one new reachability check; without a change there is none.
        EXPECT_EQ(agent.count("retryReachabilityWithProgress"), c.stored.empty() ? 0 : 1);
    }
}

TEST_F(PersonalServerWindowTest, TheUDPWordsAnswerAClickOnThem) {
    configuredStopped();
    agent.reachable = 2;
    open();
    auto* rule = content().findChild<QLabel*>("portRule");
    ASSERT_NE(rule, nullptr);
    // Clicks along each line of the rule until one lands on the link.
    const int lineHeight = rule->fontMetrics().height();
    // Where the link lies depends on the font and the wrapping, so the clicks sweep the label:
    // from the middle of the first line, one line height down and 8 pixels across at a time. Both
    // loops stop at the first alert, so the dialog opens once.
    for (int y = lineHeight / 2; y < rule->height() && alerts.shown.empty(); y += lineHeight) {
        for (int x = 2; x < rule->width() && alerts.shown.empty(); x += 8) {
            QTest::mouseClick(rule, Qt::LeftButton, {}, QPoint(x, y));
        }
    }
    ASSERT_FALSE(alerts.shown.empty());
    EXPECT_EQ(alerts.shown[0].title, "Use a different port");
    // The link is the window's own command and must not be passed on to the host as a page to
    // open.
    EXPECT_TRUE(host.opened.empty());
}

TEST_F(PersonalServerWindowTest, EveryoneIInviteAsksFirstAndADeclineKeepsTheRadio) {
    configuredStopped();
    open();
    alerts.pressNext(1);  // Cancel
    click(radio(LanAccessMode::All));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Let everyone you invite into your home network?");
    EXPECT_EQ(agent.count("setLANAccess"), 0);
    // Qt checks a radio button as soon as it is clicked, before the question is answered. After a
    // decline the window has to put the mark back on the mode still in force.
    EXPECT_TRUE(radio(LanAccessMode::Owner)->isChecked());
    EXPECT_FALSE(radio(LanAccessMode::All)->isChecked());

    click(radio(LanAccessMode::Owner));  // the current mode: nothing
    EXPECT_EQ(agent.count("setLANAccess"), 0);

    alerts.pressNext(0);  // Allow
    click(radio(LanAccessMode::All));
    ASSERT_EQ(agent.count("setLANAccess"), 1);
    EXPECT_EQ(agent.lanAsked, LanAccessMode::All);
    // The test plays the agent's answer. The failure becomes the third alert, after the two
    // questions, which is why it is read at index 2.
    agent.lanCompletion(false);
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.shown[2].title, "Couldn’t change home network access");

    // Only widening access asks first. Going down to None reaches the agent at once, and its
    // success adds no alert either.
    click(radio(LanAccessMode::None));  // no question for fewer rights
    EXPECT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(agent.lanAsked, LanAccessMode::None);
    agent.lanCompletion(true);
    EXPECT_EQ(alerts.shown.size(), 3u);
}

TEST_F(PersonalServerWindowTest, DeleteSuppressesRendersAndClosesOnSuccess) {
    configuredStopped();
    open();
    // The first attempt is cancelled and must not reach the agent at all.
    alerts.pressNext(1);
    click(button("Delete Server"));
    EXPECT_EQ(agent.count("removeWithCompletion"), 0);
    EXPECT_EQ(alerts.shown.back().symbol, "trash");

    alerts.pressNext(0);
    click(button("Delete Server"));
    ASSERT_EQ(agent.count("removeWithCompletion"), 1);
    EXPECT_TRUE(window->closingAfterDelete());
    // From the confirmed delete until the agent answers, neither a notice nor a direct render()
    // draws anything. By then the agent reports no configured server, so a render would flash the
    // Setup screen just before the window closes.
    const int renders = window->renderCount();
    agent.setConfigured(false);
    agent.announce();
    window->render();
    EXPECT_EQ(window->renderCount(), renders);
    agent.removeCompletion(true);
    EXPECT_FALSE(window->closingAfterDelete());
    // The window is closed, not destroyed; the test can still ask it for its state.
    EXPECT_FALSE(window->isVisible());
}

TEST_F(PersonalServerWindowTest, AFailedDeleteRendersAgain) {
    // Set before configuredStopped(), which does not touch the host state, so the window opens on
    // the error screen.
    agent.host = toInt(HostState::Failed);
    configuredStopped();
    open();
    EXPECT_EQ(text("panelLine"), "The server stopped unexpectedly.");
    alerts.pressNext(0);
    click(button("Delete Server"));
    const int renders = window->renderCount();
    agent.removeCompletion(false);
    // The failure lifts the suppression and draws exactly once, so the window stays open and shows
    // the agent's present state.
    EXPECT_EQ(window->renderCount(), renders + 1);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(PersonalServerWindowTest, RenameGivesTheTypedName) {
    configuredStopped();
    open();
    EXPECT_EQ(text("identityName"), "Anna’s Mac");
    auto* rename = content().findChild<QToolButton*>("renameButton");
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->toolTip(), "Rename");
    alerts.script.push_back(AlertResponse{0, false, "Cabin"});
    click(rename);
    ASSERT_EQ(alerts.shown.size(), 1u);
    // The dialog starts from the current name; the general name is only the placeholder.
    EXPECT_EQ(alerts.shown[0].textFieldInitial, "Anna’s Mac");
    EXPECT_EQ(alerts.shown[0].textFieldPlaceholder, "Home Server");
    EXPECT_EQ(agent.namesSet, std::vector<std::string>{"Cabin"});
}

TEST_F(PersonalServerWindowTest, InviteOpensThePeoplePageWithAWebTokenOrWithout) {
    configuredStopped();
    open();
    click(button("Invite People…"));
    ASSERT_EQ(host.webTokenRequests, std::vector<std::string>{"session-token"});
    // The token goes into the query percent-encoded, the space as %20 and the ampersand as %26, so
    // it cannot end the parameter early. The fragment stays behind the query.
    host.webTokenCompletion("a b&c");
    // Cleared so that the next call can only reach a completion handed over by the second click.
    host.webTokenCompletion = nullptr;
    click(button("Invite People…"));
    host.webTokenCompletion(std::nullopt);
    // Without a session token there is nothing to trade for a web token. The page opens straight
    // away, and the number of requests stays at two after three clicks.
    host.token = std::nullopt;
    click(button("Invite People…"));
    EXPECT_EQ(host.opened, (std::vector<std::string>{
                               "https://kova.test/my-servers.php?t=a%20b%26c#people",
                               "https://kova.test/my-servers.php#people",
                               "https://kova.test/my-servers.php#people",
                           }));
    EXPECT_EQ(host.webTokenRequests.size(), 2u);
}

TEST_F(PersonalServerWindowTest, AWebTokenAfterTheWindowIsGoneOpensNothing) {
    configuredStopped();
    open();
    click(button("Invite People…"));
    // The host still holds the completion after the window is gone, so calling it must do nothing.
    window.reset();
    host.webTokenCompletion("late");
    EXPECT_TRUE(host.opened.empty());
}

TEST_F(PersonalServerWindowTest, HelpLinkOpensTheHelpPage) {
    open();
    click(button("More about port forwarding"));
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://kova.test/faq.php#port-forwarding"});
}

TEST_F(PersonalServerWindowTest, RendersKeepTheTopEdge) {
    configuredStopped();
    open();
    window->move(200, 150);
    const int top = window->geometry().top();
    const int stoppedHeight = window->height();
    agent.host = toInt(HostState::Running);
    agent.reachable = 2;
    agent.announce();
    // The height has to change, or the unchanged top edge below would prove nothing.
    EXPECT_NE(window->height(), stoppedHeight);
    EXPECT_EQ(window->geometry().top(), top);
    // The window fits its content exactly after the render, with no space left from the earlier
    // screen.
    EXPECT_EQ(window->height(), content().height());
}

// The delete and rename alerts as the desktop shows them: the red trash symbol in
// place of the style's icon, the default name greyed in an empty field.
TEST(PersonalServerAlertsTest, TrashSymbolAndPlaceholderReachTheMessageBox) {
    AlertSpec alert;
    alert.title = "Delete your personal server?";
    alert.buttons = {"Delete", "Cancel"};
    alert.style = AlertStyle::Critical;
    alert.symbol = "trash";
    alert.textFieldInitial = "";
    alert.textFieldPlaceholder = "Home Server";
    // The box is built but never run, so the test can look inside it without a modal loop to
    // answer.
    const auto box = QtAlertPresenter::build(alert);
    const QImage icon = box->iconPixmap().toImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_GE(icon.width(), 64);
    bool red = false;
    // Looks for a single pixel that is nearly opaque and strongly red, and stops there. The alpha
    // limit passes over faint edges, and the low green limit rules out white and orange.
    for (int y = 0; y < icon.height() && !red; ++y) {
        for (int x = 0; x < icon.width() && !red; ++x) {
            const QColor pixel = icon.pixelColor(x, y);
            red = pixel.alpha() > 200 && pixel.red() > 200 && pixel.green() < 60;
        }
    }
    EXPECT_TRUE(red);
    auto* field = box->findChild<QLineEdit*>("alertTextField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), "Home Server");
}

TEST(AboutBoxTest, ShowsTheDaemonsVersionWhenOneIsInstalled) {
    AboutFacts facts;
    facts.appVersion = "2.3";
    facts.buildNumber = "57";
    std::vector<std::string> texts;
    // Makes a provider that replies at once with a fixed version, so each collection below has
    // finished before the next line runs.
    const auto answer = [](std::optional<std::string> version) -> InstalledVersionProvider {
        return [version](auto reply) { reply(version); };
    };
    // The daemons report only a build number. 57 matches the app's own build, and the text shows
    // it as 2.3.57.
    collectInstalledVersions(facts, answer("57"), answer("57"),
                             [&](const AboutFacts& known) { texts.push_back(aboutText(known)); });
    // A null provider is accepted: the text says "Not installed" and the callback still arrives.
    collectInstalledVersions(facts, answer(""), nullptr,
                             [&](const AboutFacts& known) { texts.push_back(aboutText(known)); });
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("Helper: 2.3.57\nServer: 2.3.57\n"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("Helper: Not installed\nServer: Not installed\n"), std::string::npos)
        << texts[1];
}

}  // namespace
}  // namespace kova
