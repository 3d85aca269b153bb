// The main window's rules driven through its widgets: the switch, the "✕" marks, the
// message line, the sign-in form, the hidden gesture, server picks and server mode.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <thread>

#include "core/VirtualMainQueue.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ServerRecords.h"
#include "tests/ui/FakeWindowActions.h"
#include "ui/Appearance.h"
#include "ui/ExitMark.h"
#include "ui/LogPanel.h"
#include "ui/MainWindow.h"
#include "ui/ServerModeFace.h"

namespace kova {
namespace {

using test::FakeWindowActions;

// Each test gets a fresh window built on a recording controller, a main queue advanced by hand and
// alerts with scripted answers. A case usually sets fields of `actions`, drives a widget and
// compares `actions.calls`. The window here has a tray; the case without one builds its own.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(actions, queue, alerts,
                                              MainWindow::Options{.trayAvailable = true});
        // Qt reports a child widget as visible only when its window is shown, so the isVisible
        // checks need this.
        window->show();
    }

    // Sets the profile state directly, without the form or a login call, so nothing is recorded in
    // `actions.calls` by the sign-in form.
    void signIn(ProfileState state = ProfileState::Account) { window->updateProfileState(state); }

    // Press at x = 50 on the switch and release `dx` points further.
    void dragSwitch(int dx) {
        // Positions are in the switch's own coordinates: a `dx` of 11 releases at x = 61, -11 at x
        // = 39, and 0 makes a plain click.
        QTest::mousePress(&window->toggle(), Qt::LeftButton, {}, QPoint(50, 25));
        QTest::mouseRelease(&window->toggle(), Qt::LeftButton, {}, QPoint(50 + dx, 25));
    }

    void click(QWidget* widget, QPoint at) { QTest::mouseClick(widget, Qt::LeftButton, {}, at); }

    // The x of the label's "✕" in label coordinates.
    static int markX(ClickableLabel& label) {
        // Measures the text before the last mark, since a name may contain one itself, starting at
        // the left edge of the contents. The font is the label's own, so the result holds on
        // machines with other fonts. Without a mark, left(-1) is the whole text and the result is
        // its end.
        const QString text = label.text();
        return label.contentsRect().left() +
               QFontMetrics(label.font()).horizontalAdvance(text.left(text.lastIndexOf("✕")));
    }

    VirtualMainQueue queue;
    FakeWindowActions actions;
    test::ScriptedAlerts alerts;
    // Declared last, so it is destroyed first, while the queue, controller and alerts it was built
    // with still exist.
    std::unique_ptr<MainWindow> window;
};

// One gesture: `state` is what the controller reports when the switch is released, and a positive
// `dx` goes to the right.
struct DragCase {
    const char* name;
    ConnectionState state;
    int dx;
    const char* expected;  // the controller call, or "" for none
};

TEST_F(MainWindowTest, SwitchDragsFollowTheTenPointRule) {
    // The rows sit on both sides of the limit. Up to 10 points either way is a click and toggles;
    // from 11 on the direction decides, and a drag towards the side the state already stands for
    // makes no call. Connecting counts as on, so a drag to the left ends it.
    const DragCase cases[] = {
        {"disconnected, 11 right connects", ConnectionState::Disconnected, 11, "connect"},
        {"disconnected, 11 left does nothing", ConnectionState::Disconnected, -11, ""},
        {"disconnected, 10 right is a click", ConnectionState::Disconnected, 10, "connect"},
        {"disconnected, 10 left is a click", ConnectionState::Disconnected, -10, "connect"},
        {"disconnected, a click connects", ConnectionState::Disconnected, 0, "connect"},
        {"connected, 11 left disconnects", ConnectionState::Connected, -11, "disconnect"},
        {"connected, 11 right does nothing", ConnectionState::Connected, 11, ""},
        {"connected, a click disconnects", ConnectionState::Connected, 0, "disconnect"},
        {"connecting, 30 left disconnects", ConnectionState::Connecting, -30, "disconnect"},
    };
    signIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One window serves all rows, so the record is emptied, and the state is set by hand
        // because the fake's connect() and disconnect() leave it alone.
        actions.calls.clear();
        actions.state = c.state;
        dragSwitch(c.dx);
        if (*c.expected) {
            EXPECT_EQ(actions.calls, std::vector<std::string>{c.expected});
        } else {
            EXPECT_TRUE(actions.calls.empty());
        }
    }
}

TEST_F(MainWindowTest, SwitchDoesNothingUntilSignedIn) {
    for (ProfileState state : {ProfileState::None, ProfileState::Restoring}) {
        SCOPED_TRACE(toInt(state));
        window->updateProfileState(state);
        for (ConnectionState connection :
             {ConnectionState::Disconnected, ConnectionState::Connected}) {
            // A click and a drag beyond the limit in each direction cover the gestures that give a
            // call once signed in. The record is not emptied in between, so one check after the
            // inner loop catches a call from any of the six.
            actions.state = connection;
            dragSwitch(0);
            dragSwitch(-11);
            dragSwitch(11);
        }
        EXPECT_TRUE(actions.calls.empty());
    }
}

TEST_F(MainWindowTest, ClickingTheSwitchMovesTheKnobAtOnce) {
    signIn();
    // The fake reports no progress and no updateServiceState follows, so the on position and the
    // yellow track can come only from the window's own reaction to the click.
    dragSwitch(0);
    EXPECT_TRUE(window->toggle().isOn());
    EXPECT_EQ(window->toggle().trackColor(), kova_connectingYellow());
}

TEST_F(MainWindowTest, StateChangesAnimateOnlyWhenTheStateDiffers) {
    // Kept to show what changes at once and what does not: right after the update isOn(), the
    // track colour and the status text are new, while the knob is still drawn at its old place.
    const double offX = window->toggle().knobX();
    window->updateServiceState(ConnectionState::Connected, Json::object());
    // The knob is on its way, not there yet.
    EXPECT_TRUE(window->toggle().isOn());
    EXPECT_DOUBLE_EQ(window->toggle().knobX(), offX);
    EXPECT_EQ(window->toggle().trackColor(), kova_connectedGreen());
    EXPECT_EQ(window->statusLabel().text(), "Connected");

    // The first call changes the state and the second repeats it. Only the repeat makes the knob
    // stand at kInset, its resting place when off, without any time passing.
    window->updateServiceState(ConnectionState::Disconnected, Json::object());
    window->updateServiceState(ConnectionState::Disconnected, Json::object());
    // Same state again: drawn at once.
    EXPECT_DOUBLE_EQ(window->toggle().knobX(), ToggleSwitch::kInset);
    EXPECT_EQ(window->currentStatus(), "Disconnected");
}

TEST_F(MainWindowTest, StatusTextsPerState) {
    struct Case {
        ConnectionState state;
        Json info;
        const char* status;
    };
    // The attempt counter needs both numbers: 2 and 5 give "(2/5)", while a retryCount of 2
    // without maxRetries leaves the plain "Connecting...".
    const Case cases[] = {
        {ConnectionState::Connecting,
         {{"retryCount", 2}, {"maxRetries", 5}},
         "Connecting (2/5)..."},
        {ConnectionState::Connecting, {{"retryCount", 2}}, "Connecting..."},
        {ConnectionState::GettingReady, Json::object(), "Getting ready..."},
        {ConnectionState::Connected, Json::object(), "Connected"},
        {ConnectionState::Disconnected, Json::object(), "Disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        window->updateServiceState(c.state, c.info);
        EXPECT_EQ(window->statusLabel().text().toStdString(), c.status);
    }
}

TEST_F(MainWindowTest, DisconnectErrorsShowInRedAndVersionOutdatedAsTheUpdateLink) {
    signIn();
    // The error travels in the info that comes with the state. The angle brackets check that the
    // label takes the text literally, so the markup characters must be in the text as well as the
    // format being plain.
    window->updateServiceState(ConnectionState::Disconnected, {{"error", "<b>Auth</b> failed"}});
    // Outside text is shown as it is, never as markup.
    EXPECT_EQ(window->messageLabel().text(), "<b>Auth</b> failed");
    EXPECT_EQ(window->messageLabel().textFormat(), Qt::PlainText);
    EXPECT_EQ(window->messageLabel().palette().color(QPalette::WindowText), kova_systemRedColor());
    EXPECT_FALSE(window->messageLabel().linkURL());

    // This value is a code, not a sentence: the label shows the update notice in its place and
    // gets a link made of siteURL() and "/install.php".
    window->updateServiceState(ConnectionState::Disconnected, {{"error", "VERSION_OUTDATED"}});
    EXPECT_TRUE(window->messageLabel().text().contains("Update required."));
    EXPECT_TRUE(window->messageLabel().text().contains("Download the latest version."));
    ASSERT_TRUE(window->messageLabel().linkURL());
    EXPECT_EQ(window->messageLabel().cursor().shape(), Qt::PointingHandCursor);
    click(&window->messageLabel(), QPoint(5, 5));
    EXPECT_EQ(actions.opened, std::vector<std::string>{"https://site.test/install.php"});

    // Any other message drops the link and the hand.
    window->showMessage("plain", MessageKind::Plain);
    EXPECT_FALSE(window->messageLabel().linkURL());
    click(&window->messageLabel(), QPoint(5, 5));
    // Still 1 from the click on the update link, so the click on the plain message opened nothing.
    EXPECT_EQ(actions.opened.size(), 1u);
}

TEST_F(MainWindowTest, MessageKinds) {
    struct Case {
        MessageKind kind;
        const char* shown;
        QColor color;
    };
    // The same lower-case text goes through each kind, so a row checks two effects, the change of
    // case and the colour. Plain and Red keep the case; Red does so because an error is shown in
    // its own wording.
    const Case cases[] = {
        {MessageKind::Plain, "ready now", kova_labelColor()},
        {MessageKind::Upper, "READY NOW", kova_labelColor()},
        {MessageKind::GreenUpper, "READY NOW", kova_connectedGreen()},
        {MessageKind::OrangeUpper, "READY NOW", kova_systemOrangeColor()},
        {MessageKind::Red, "ready now", kova_systemRedColor()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        window->showMessage("ready now", c.kind);
        EXPECT_EQ(window->messageLabel().text().toStdString(), c.shown);
        EXPECT_EQ(window->messageLabel().palette().color(QPalette::WindowText), c.color);
    }
}

TEST_F(MainWindowTest, TestingBadgeLeavesOnlyOnOrRightOfTheMark) {
    signIn(ProfileState::Testing);
    ClickableLabel& badge = window->badgeLabel();
    ASSERT_TRUE(badge.isVisible());
    EXPECT_EQ(badge.text(), "Testing Mode  ✕");
    const int x = markX(badge);
    // Two points left of the mark must miss and the mark's first point must hit, which pins the
    // edge of the active part. Half the height keeps the click inside the label vertically.
    click(&badge, QPoint(x - 2, badge.height() / 2));
    EXPECT_TRUE(actions.calls.empty());
    click(&badge, QPoint(x, badge.height() / 2));
    EXPECT_EQ(actions.calls, std::vector<std::string>{"exitTestMode"});

    // Connected: the tunnel goes down first.
    actions.calls.clear();
    actions.state = ConnectionState::Connected;
    // The label's last column lies right of the mark's start and counts as well. The vector
    // comparison below also fixes the order of the two calls.
    click(&badge, QPoint(badge.width() - 1, badge.height() / 2));
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"disconnect", "exitTestMode"}));
}

TEST_F(MainWindowTest, ImportedProfileNameLeavesFromItsMarkOnlyWhenImported) {
    // The name is handed over before the profile state changes, so it is known when the label is
    // filled for the imported profile.
    window->updateImportedStatus("home.ovpn", std::chrono::system_clock::now());
    signIn(ProfileState::Imported);
    ClickableLabel& name = window->configNameLabel();
    EXPECT_EQ(name.text(), "home.ovpn  ✕");
    click(&name, QPoint(markX(name) + 1, name.height() / 2));
    EXPECT_EQ(actions.calls, std::vector<std::string>{"exitTestMode"});

    // Signed in to an account the same label is the e-mail: clicks do nothing.
    actions.calls.clear();
    // Mixed case on purpose: the label shows the address in lower case. The click further down
    // lands at the far right, where an imported name carries its mark, and must be ignored because
    // the profile is now an account.
    actions.email = "Someone@Example.org";
    signIn(ProfileState::Account);
    EXPECT_EQ(name.text(), "someone@example.org");
    click(&name, QPoint(name.width() - 1, name.height() / 2));
    EXPECT_TRUE(actions.calls.empty());
}

TEST_F(MainWindowTest, ExitMarkHitTestMeasuresTheTextBeforeTheLastMark) {
    const QFont font = systemFont(kFontPointSize, QFont::Bold);
    // The first mark belongs to the name; only the last one leaves. The edge is therefore the
    // width of "a ✕ b  ", with both spaces counted.
    const QString text = "a ✕ b  ✕";
    const double width = QFontMetricsF(font).horizontalAdvance("a ✕ b  ");
    // The edge itself belongs to the mark: half a point before it misses, exactly on it hits. A
    // text with no mark is not hit however far to the right the click is, as the last check shows
    // with 1000.
    EXPECT_FALSE(clickHitsExitMark(text, font, width - 0.5));
    EXPECT_TRUE(clickHitsExitMark(text, font, width));
    EXPECT_FALSE(clickHitsExitMark("no mark", font, 1000));
}

TEST_F(MainWindowTest, TrafficCountersAndServerModeIgnoresThem) {
    signIn();
    // Units step at 1024: 1023 is the last value still shown in bytes, and 5242880 is 5 × 1024 ×
    // 1024, hence 5.0MB. The first argument is the downward count.
    window->updateTrafficStats(1023, 5242880);
    EXPECT_EQ(window->messageLabel().text(), "↓1023.0B   ↑  5.0MB");
    window->updateUIMode(UIMode::Server);
    // In server mode this line belongs to the host's status, so neither the counters nor even a
    // red message may replace it.
    const QString before = window->messageLabel().text();
    window->updateTrafficStats(1, 2);
    window->showMessage("ignored", MessageKind::Red);
    EXPECT_EQ(window->messageLabel().text(), before);
}

TEST_F(MainWindowTest, SignInForm) {
    actions.stored = "me@example.org";
    window->updateProfileState(ProfileState::None);
    EXPECT_TRUE(window->loginGroup().isVisible());
    EXPECT_EQ(window->emailField().text(), "me@example.org");
    EXPECT_EQ(window->messageLabel().text(), "PLEASE LOGIN");

    window->passwordField().clear();
    // A missing password is caught in the window: the message changes and the controller is not
    // called, so there is no pending login yet.
    window->loginClicked();
    EXPECT_EQ(window->messageLabel().text(), "Please enter email and password");
    EXPECT_TRUE(actions.calls.empty());

    // Only the e-mail is trimmed, here of two spaces and a tab. The password goes on as typed,
    // because blanks can be part of it; the two spaces in the expected call are the separator and
    // the password's own first character.
    window->emailField().setText("  me@example.org\t");
    window->passwordField().setText(" secret ");
    QTest::keyClick(&window->passwordField(), Qt::Key_Return);
    ASSERT_EQ(actions.calls, std::vector<std::string>{"login me@example.org  secret "});
    EXPECT_FALSE(window->loginButton().isEnabled());
    EXPECT_FALSE(window->emailField().isEnabled());
    EXPECT_TRUE(window->spinner().isSpinning());

    // The answer comes from another thread and is applied on the main queue.
    std::thread([&] { actions.pendingLogin(false, std::nullopt); }).join();
    // The thread has ended by now, so a spinner that still turns shows that the completion only
    // queued its work. runPending() then applies it on the test's thread, where widgets may be
    // touched.
    EXPECT_TRUE(window->spinner().isSpinning());
    queue.runPending();
    EXPECT_FALSE(window->spinner().isSpinning());
    EXPECT_TRUE(window->loginButton().isEnabled());
    // The completion brought no text (nullopt), so the window uses its own. The focus moves to the
    // password for another try.
    EXPECT_EQ(window->messageLabel().text(), "Login failed");
    EXPECT_EQ(window->focusWidget(), &window->passwordField());
}

TEST_F(MainWindowTest, SignInFocusFollowsWhatIsStored) {
    struct Case {
        std::optional<std::string> email, password;
        QWidget* (*focus)(MainWindow&);
        const char* name;
    };
    // The focus goes to the first thing still missing: the e-mail, then the password, and the
    // button when both are stored.
    const Case cases[] = {
        {std::nullopt, std::nullopt, [](MainWindow& w) -> QWidget* { return &w.emailField(); },
         "nothing stored: e-mail"},
        {"me@example.org", std::nullopt,
         [](MainWindow& w) -> QWidget* { return &w.passwordField(); }, "e-mail only: password"},
        {"me@example.org", "pw", [](MainWindow& w) -> QWidget* { return &w.loginButton(); },
         "both: Login"},
    };
    window->activateWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        actions.stored = c.email;
        actions.storedPass = c.password;
        // Emptied so that a row does not start with what the row before filled in;
        // updateProfileState(None) then takes up the stored values and places the focus.
        window->emailField().clear();
        window->passwordField().clear();
        window->updateProfileState(ProfileState::None);
        EXPECT_EQ(window->focusWidget(), c.focus(*window));
    }
}

TEST_F(MainWindowTest, FiveQuickLogoTapsEnterTestingMode) {
    const auto tap = [&] { click(&window->logo(), QPoint(30, 30)); };
    // Taps at 0, 1.4, 2.8 and 4.2 s. The clock stands at 5.6 s after the loop and at 5.8 s after
    // the extra 0.2, so the next tap comes 1.6 s after the fourth. It would be the fifth, so an
    // empty record shows that the count began again.
    for (int i = 0; i < 4; ++i) {
        tap();
        queue.advanceSeconds(1.4);
    }
    // A pause longer than 1.5 s starts again at one.
    queue.advanceSeconds(0.2);
    tap();
    EXPECT_TRUE(actions.calls.empty());
    // The tap before counts as one and these four make five. They are exactly 1.5 s apart, so a
    // pause equal to the limit still continues the series.
    for (int i = 0; i < 4; ++i) {
        queue.advanceSeconds(1.5);
        tap();
    }
    EXPECT_EQ(actions.calls, std::vector<std::string>{"loadTestProfile"});

    actions.calls.clear();
    signIn(ProfileState::Testing);
    // One more tap than the gesture needs, without pauses: in testing mode it has no effect.
    for (int i = 0; i < 6; ++i) tap();
    EXPECT_TRUE(actions.calls.empty());
}

TEST_F(MainWindowTest, PickingServers) {
    signIn();
    const ServerRecord censored =
        test::record({{"id", 7}, {"country", "cn"}, {"censored", true}, {"host", "10.0.0.7"}});
    const ServerRecord unreachable = test::record({{"id", 8}, {"host", "10.0.0.8"}});
    ServerRecord unreachableProbed = unreachable;
    // The value that the last pick below treats as unreachable; the rest of the record is the
    // same.
    unreachableProbed.reach = 3;

    // Ticking "Don't ask again" and cancelling: nothing picked, later picks go through.
    alerts.script.push_back(AlertResponse{1, true, {}});
    window->serverPicked(censored);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].suppressionText, "Don't ask again");
    EXPECT_TRUE(actions.calls.empty());
    // No second answer is scripted, and the number of alerts stays at 1: the tick was remembered
    // although that first alert was cancelled. The server is selected before the connection
    // starts.
    window->serverPicked(censored);
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"selectServer", "connect"}));

    // An unreachable server is selected without connecting.
    actions.calls.clear();
    window->serverPicked(unreachableProbed);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"selectServer"});
}

TEST_F(MainWindowTest, ServerButtonTitles) {
    signIn();
    window->updateAvailableServers(
        {test::record({{"id", 1}, {"host", "10.0.0.1"}, {"country", "de"}, {"name", "Berlin"}}),
         test::record({{"id", 2}, {"host", "10.0.0.2"}})},
        std::nullopt);
    EXPECT_TRUE(window->serverButton().isVisible());
    // No id is selected (nullopt), and the title is that of the first server. The country code
    // "de" becomes the flag in front of the name.
    EXPECT_EQ(window->serverButton().text(), "🇩🇪 Berlin  ▼");
    // The selection is announced first, then the list arrives again with id 2 as the chosen one.
    // Its record has neither name nor country, so both fallbacks are seen in one title.
    window->serverSelectionChanged(2);
    window->updateAvailableServers({test::record({{"id", 1}, {"host", "10.0.0.1"}}),
                                    test::record({{"id", 2}, {"host", "10.0.0.2"}})},
                                   2);
    // No name: the host; no flag: no leading space.
    EXPECT_EQ(window->serverButton().text(), "10.0.0.2  ▼");
    EXPECT_EQ(window->connectionLabel().text(), "Server: 10.0.0.2");
}

TEST_F(MainWindowTest, ServerModeFaceAndHostPolling) {
    signIn();
    // The window asks personalServerStatus() when it needs the status, so the fields are set
    // before the mode changes. Later changes take effect only after a call such as
    // hostDidChange().
    actions.server.configured = true;
    actions.server.hostState = HostState::Running;
    actions.server.connectedClients = 3;
    window->updateUIMode(UIMode::Server);
    EXPECT_EQ(window->statusLabel().text(), "Running");
    EXPECT_EQ(window->connectionLabel().text(), "Users: 3");
    EXPECT_EQ(window->messageLabel().text(), "WAITING FOR CONNECTIONS");
    EXPECT_EQ(window->serverButton().text(), "Manage");
    EXPECT_TRUE(window->hostPolling());

    queue.advanceSeconds(15);
    // Counted over all calls recorded so far, the change of mode included, so 15 seconds must
    // bring exactly three refreshes.
    EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(), "refreshPersonalServerStatus"),
              3);

    // The server stops: polling ends; the switch starts it again unless the VPN is up.
    actions.calls.clear();
    actions.server.hostState = HostState::Stopped;
    window->hostDidChange();
    EXPECT_FALSE(window->hostPolling());
    // Enough time for further refreshes at the earlier rate, so an empty record shows that the
    // polling has really ended.
    queue.advanceSeconds(10);
    EXPECT_TRUE(actions.calls.empty());
    // In server mode the same switch drives the host. With this computer's own VPN up it only
    // shows the message; with the VPN down it calls startPersonalServer, not connect.
    actions.state = ConnectionState::Connected;
    dragSwitch(0);
    EXPECT_EQ(window->messageLabel().text(), "THIS COMPUTER IS CONNECTED TO A VPN");
    EXPECT_TRUE(actions.calls.empty());
    actions.state = ConnectionState::Disconnected;
    dragSwitch(0);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"startPersonalServer"});

    // Back in client mode the polling stays off and the connection state shows again.
    window->updateUIMode(UIMode::Client);
    EXPECT_EQ(window->statusLabel().text(), "Disconnected");
}

TEST(ServerModeMessageTest, FirstMatchingRowWins) {
    struct Case {
        const char* name;
        PersonalServerStatus status;
        std::string text;
        MessageKind kind;
    };
    PersonalServerStatus busy;
    busy.busy = true;
    busy.busyTitle = "Registering…";
    PersonalServerStatus starting;
    starting.hostState = HostState::Starting;
    PersonalServerStatus failed;
    failed.hostState = HostState::Failed;
    failed.configured = true;
    // Set here too, so the row shows that a failure is reported ahead of an unreachable address.
    // The copy below adds an error text, which replaces the general sentence.
    failed.reachability = 2;
    PersonalServerStatus failedWithError = failed;
    failedWithError.lastError = "port in use";
    PersonalServerStatus unreachable;
    unreachable.configured = true;
    unreachable.reachability = 2;
    // Configured and running just like the status below, so the two differ only in reachability,
    // which must be looked at before the waiting text is chosen.
    unreachable.hostState = HostState::Running;
    PersonalServerStatus running;
    running.configured = true;
    running.hostState = HostState::Running;
    PersonalServerStatus unconfigured;
    PersonalServerStatus ready;
    ready.configured = true;
    const Case cases[] = {
        {"busy", busy, "Registering…", MessageKind::Plain},
        {"starting", starting, "Getting this computer ready to accept connections.",
         MessageKind::Plain},
        {"failed", failed, "The server stopped unexpectedly.", MessageKind::Red},
        {"failed with error", failedWithError, "port in use", MessageKind::Red},
        {"unreachable", unreachable, "Not reachable from outside", MessageKind::OrangeUpper},
        {"running", running, "Waiting for connections", MessageKind::GreenUpper},
        {"not configured", unconfigured, "Configure your personal server", MessageKind::Upper},
        {"ready", ready, "Ready to start", MessageKind::GreenUpper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FaceMessage message = serverModeMessage(c.status);
        EXPECT_EQ(message.text, c.text);
        EXPECT_EQ(message.kind, c.kind);
    }
    // Starting without a running host: the knob is on unless the server is stopping.
    PersonalServerStatus stopping = busy;
    // Differs from `busy` in this flag alone, so the knob's position in the two checks below
    // depends on nothing else.
    stopping.stopping = true;
    EXPECT_TRUE(serverModeFace(busy).knobOn);
    EXPECT_FALSE(serverModeFace(stopping).knobOn);
    EXPECT_EQ(serverModeFace(starting).title, "Starting…");
}

// Outside texts too long for the fixed-size window end in "…" and fit; the marks after
// them stay whole.
TEST_F(MainWindowTest, LongNamesEmailsAndErrorsAreElidedToFit) {
    // Two hundred letters without a space cannot be wrapped, so the text has to be shortened. In
    // the e-mail the cut falls at the end and takes the domain with it.
    const std::string longWord(200, 'n');
    actions.email = longWord + "@example.org";
    signIn();
    ClickableLabel& name = window->configNameLabel();
    EXPECT_TRUE(name.text().endsWith(QStringLiteral("…"))) << name.text().toStdString();
    EXPECT_LE(QFontMetrics(name.font()).horizontalAdvance(name.text()), MainWindow::kLineWidth);

    window->updateAvailableServers(
        {test::record({{"id", 1}, {"host", "10.0.0.1"}, {"name", "Server " + longWord}})}, 1);
    const QString title = window->serverButton().text();
    // The name is shortened before the arrow is added, otherwise the arrow would be cut off first.
    // The width check covers the whole title, arrow included.
    EXPECT_TRUE(title.endsWith(QStringLiteral("…  ▼"))) << title.toStdString();
    EXPECT_LE(QFontMetrics(window->serverButton().font()).horizontalAdvance(title),
              MainWindow::kServerTitleWidth);

    std::string error = "The tunnel could not be set up:";
    // Adds 40 times 36 characters, 1440 in all, with spaces to wrap at: far more than the message
    // lines can hold.
    for (int i = 0; i < 40; ++i) error += " the peer refused the offered cipher";
    window->showMessage(error, MessageKind::Red);
    ClickableLabel& message = window->messageLabel();
    // The label's text carries its line breaks itself, so each line can be measured against the
    // label's width. The last line must show the cut and the first must still begin with the start
    // of the error.
    const QStringList lines = message.text().split('\n');
    EXPECT_EQ(lines.size(), MainWindow::kMessageLines) << message.text().toStdString();
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral("…")));
    EXPECT_TRUE(lines.front().startsWith(QStringLiteral("The tunnel could not be set up:")));
    for (const QString& line : lines) {
        EXPECT_LE(QFontMetrics(message.font()).horizontalAdvance(line), message.width());
    }
    // A message that fits is left as it is.
    window->showMessage("Connection failed", MessageKind::Red);
    EXPECT_EQ(message.text(), "Connection failed");
}

TEST_F(MainWindowTest, FixedSizeWindowHasNoMaximiseButtonAndAFullHeightOptionsButton) {
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    // This flag turns off the default title bar buttons in Qt, so close and minimise must be asked
    // for by their own flags, while maximise is left out.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::CustomizeWindowHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    window->updateProfileState(ProfileState::None);
    EXPECT_EQ(window->optionsButton().height(), window->loginButton().height());
    EXPECT_GE(window->optionsButton().height(), 20);
}

// Wherever the window stands, the log panel opens whole on its screen, frame included.
TEST_F(MainWindowTest, TheLogPanelOpensOnTheScreen) {
    const QRect area = window->screen()->availableGeometry();
    const QSize frame = window->frameGeometry().size();
    // QRect::right() is left + width - 1, hence the + 1: in an area 1024 wide starting at 0,
    // right() is 1023 and a frame 300 wide starts at 724. The places are three corners and a point
    // near the top left.
    const QPoint places[] = {
        area.topLeft(),
        {area.right() + 1 - frame.width(), area.top()},
        {area.right() + 1 - frame.width(), area.bottom() + 1 - frame.height()},
        {area.left() + 40, area.top() + 10},
    };
    for (const QPoint& place : places) {
        // Packs both coordinates into one number for the failure output: (724, 0) gives 7240000.
        SCOPED_TRACE(place.x() * 10000 + place.y());
        window->move(place);
        window->showLogPanel();
        const LogPanel* panel = window->logPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(area.contains(panel->frameGeometry()))
            << panel->frameGeometry().x() << "," << panel->frameGeometry().y() << " "
            << panel->frameGeometry().width() << "x" << panel->frameGeometry().height();
    }
}

TEST_F(MainWindowTest, LogLinesFromAnyThreadArriveInOrder) {
    std::thread([&] {
        window->appendLog("first");
        window->appendLog("second");
    }).join();
    // Logged after the thread was joined, so the expected order is certain. All three lines wait
    // in the queue until runPending(), and the panel exists afterwards although showLogPanel() was
    // not called.
    window->appendLog("third");
    queue.runPending();
    ASSERT_NE(window->logPanel(), nullptr);
    const QStringList lines = window->logPanel()->text().split('\n');
    ASSERT_EQ(lines.size(), 3);
    // Each line starts with the time, so only its end can be compared. The pattern below checks
    // the form of that start, for example "[09:05:07.042] ".
    EXPECT_TRUE(lines[0].endsWith("] first"));
    EXPECT_TRUE(lines[2].endsWith("] third"));
    EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] )").match(lines[1]).hasMatch());
}

TEST_F(MainWindowTest, MenusFollowTheProfileState) {
    // Separators become "-", so one comparison covers the entries, their order and their grouping.
    const auto titles = [](QMenu& menu) {
        std::vector<std::string> result;
        for (QAction* action : menu.actions()) {
            result.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        }
        return result;
    };
    signIn(ProfileState::Account);
    auto menu = window->buildMainMenu();
    EXPECT_EQ(titles(*menu),
              (std::vector<std::string>{"Log Out", "-", "Settings", "Check for Updates",
                                        "My Account", "View Log", "Personal Server Mode", "-",
                                        "About KOVA", "-", "Close"}));
    signIn(ProfileState::Imported);
    // A menu shows the profile state at the time it is built, so it is built again after the
    // change. An imported profile has no "Log Out" and no "Personal Server Mode".
    menu = window->buildMainMenu();
    EXPECT_EQ(titles(*menu),
              (std::vector<std::string>{"Settings", "Check for Updates", "My Account", "View Log",
                                        "-", "About KOVA", "-", "Close"}));
    // Positions count separators too; 2 is "My Account", which stays in the list for an imported
    // profile but cannot be chosen.
    EXPECT_FALSE(menu->actions()[2]->isEnabled());

    auto options = window->buildOptionsMenu();
    // trigger() runs an entry without opening the menu. These two positions, separators counted,
    // open the password page and ask for a profile file.
    options->actions()[1]->trigger();
    options->actions()[3]->trigger();
    EXPECT_EQ(actions.opened, std::vector<std::string>{"https://site.test/forgot-password.php"});
    EXPECT_EQ(actions.calls, std::vector<std::string>{"loadProfileFromFile"});
}

TEST(MainWindowNoTrayTest, ClosingTheWindowQuitsAndItsMenuOffersQuit) {
    VirtualMainQueue queue;
    FakeWindowActions actions;
    test::ScriptedAlerts alerts;
    MainWindow window(actions, queue, alerts, MainWindow::Options{.trayAvailable = false});
    window.show();
    auto menu = window.buildMainMenu();
    // With a tray the same last entry reads "Close". Here closing the window must end the program
    // as well, which the recorded quitApp shows.
    EXPECT_EQ(menu->actions().back()->text(), "Quit");
    window.close();
    EXPECT_EQ(actions.calls, std::vector<std::string>{"quitApp"});
}

// A drop goes through the same extension check as every other way in: a script or a
// system file dropped on the window is neither taken nor handed to the import.
TEST_F(MainWindowTest, OnlyProfileFilesAreTakenFromADrop) {
    const struct {
        const char* name;
        // A list because one drop can bring several files: a refused file ahead of a profile
        // refuses the whole drop. The extension is compared without regard to case, as "Home.KOVA"
        // shows.
        QList<QUrl> urls;
        const char* imported;  // "" when the drop is refused
    } cases[] = {
        {"profile", {QUrl::fromLocalFile("/tmp/home.ovpn")}, "/tmp/home.ovpn"},
        {"upper-case extension", {QUrl::fromLocalFile("/tmp/Home.KOVA")}, "/tmp/Home.KOVA"},
        {"script", {QUrl::fromLocalFile("/tmp/evil.sh")}, ""},
        {"system file", {QUrl::fromLocalFile("/etc/shadow")}, ""},
        {"profile second",
         {QUrl::fromLocalFile("/tmp/evil.sh"), QUrl::fromLocalFile("/tmp/a.conf")},
         ""},
        {"not a local file", {QUrl("https://example.invalid/a.ovpn")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        actions.calls.clear();
        // Both events only point to this object, so it has to outlive them; each row gets its own.
        QMimeData data;
        data.setUrls(c.urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        EXPECT_EQ(enter.isAccepted(), *c.imported != '\0');
        // Sent even when the enter event was refused, where a desktop would send no drop. This way
        // the drop handler's own check is tested and not only the one made on entering.
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);
        if (*c.imported) {
            EXPECT_EQ(actions.calls,
                      (std::vector<std::string>{std::string("import ") + c.imported}));
        } else {
            EXPECT_TRUE(actions.calls.empty());
        }
    }
}

}  // namespace
}  // namespace kova
