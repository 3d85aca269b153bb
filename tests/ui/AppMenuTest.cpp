// The application menu: its three menus as the main window's menu bar, their keys while
// the window is active, the controller's updates reaching it beside the tray's menu, the
// Edit commands on the focused text field, and hiding the application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenuBar>
#include <QTest>

#include "core/VirtualMainQueue.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/ui/FakeWindowActions.h"
#include "ui/AppMenu.h"
#include "ui/MainWindow.h"
#include "ui/StatusMenuFanOut.h"
#include "ui/TrayStatusMenu.h"

namespace kova {
namespace {

using test::FakeWindowActions;

// "Title Key" per item ("-" for a separator), as a user reads the menu.
std::vector<std::string> entries(QMenu& menu) {
    // State that the title alone would not show is appended, so one string comparison covers
    // title, key, enabled and hidden. A hidden item keeps its place in the list and is counted.
    std::vector<std::string> result;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            result.push_back("-");
            continue;
        }
        std::string entry = action->text().toStdString();
        // Portable text gives the same key names whatever the locale or platform, "Ctrl+O" for
        // instance, where native text may differ.
        const QString keys = action->shortcut().toString(QKeySequence::PortableText);
        if (!keys.isEmpty()) entry += " " + keys.toStdString();
        if (!action->isEnabled()) entry += " (off)";
        if (!action->isVisible()) entry += " (hidden)";
        result.push_back(entry);
    }
    return result;
}

// Searches by present title, so it has to be called before a test renames the item; the action
// found remains the same object after a rename. A missing title fails the test and returns null.
QAction* itemTitled(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions()) {
        if (action->text() == title) return action;
    }
    ADD_FAILURE() << "no item " << title.toStdString();
    return nullptr;
}

class AppMenuTest : public ::testing::Test {
  protected:
    // Menu and window are told the same thing about the tray; a subclass passes false to get both
    // without one.
    explicit AppMenuTest(bool trayAvailable = true)
        : menu(AppMenu::Options{.trayAvailable = trayAvailable}),
          window(actions, queue, alerts, MainWindow::Options{.trayAvailable = trayAvailable}) {
        // Each recorded action appends its own name to commands, so a test reads back which ones
        // ran and in what order.
        const auto record = [this](const char* name) {
            return [this, name] { commands.emplace_back(name); };
        };
        menu.setup(AppMenuActions{
            .showDetails = record("showDetails"),
            .toggleConnection = record("toggleConnection"),
            .loginMenuAction = record("loginMenuAction"),
            .showSettings = record("showSettings"),
            .checkForUpdatesManual = record("checkForUpdatesManual"),
            .showLog = record("showLog"),
            .showAbout = record("showAbout"),
            // As the controller does: the window closes, and its own rules follow.
            .closeMainWindow = [this] { window.close(); },
        });
        window.setApplicationMenu(menu);
    }

    // Window shortcuts need an active window, and the window system may grant activation some time
    // after the call, hence the wait before any key is sent.
    void showActive() {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The window is built from queue, actions and alerts, so these are declared before it and
    // outlive it.
    VirtualMainQueue queue;
    FakeWindowActions actions;
    test::ScriptedAlerts alerts;
    AppMenu menu;
    MainWindow window;
    std::vector<std::string> commands;
};

TEST_F(AppMenuTest, ThreeMenusWithTheirItemsKeysAndSeparators) {
    ASSERT_NE(window.menuBar(), nullptr);
    std::vector<std::string> titles;
    for (QAction* action : window.menuBar()->actions())
        titles.push_back(action->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"KOVA", "Edit", "Window"}));
    EXPECT_EQ(
        entries(menu.applicationMenu()),
        (std::vector<std::string>{"Open Ctrl+O", "Connect", "-", "Log Out", "-", "Settings Ctrl+,",
                                  "Check for Updates Ctrl+U", "View Log Ctrl+L", "-", "About KOVA",
                                  "-", "Hide KOVA Ctrl+H", "Hide Others Ctrl+Alt+H (off)",
                                  "Show All", "-", "Quit KOVA Ctrl+Q"}));
    EXPECT_EQ(entries(menu.editMenu()),
              (std::vector<std::string>{"Undo Ctrl+Z", "Redo Ctrl+Shift+Z", "-", "Cut Ctrl+X",
                                        "Copy Ctrl+C", "Paste Ctrl+V", "Select All Ctrl+A"}));
    EXPECT_EQ(entries(menu.windowMenu()),
              (std::vector<std::string>{"Minimize Ctrl+M", "Close Ctrl+W"}));
    // The login item is found by tag because its title changes with the sign-in state.
    ASSERT_NE(menu.itemWithTag(AppMenu::kLoginItemTag), nullptr);
    EXPECT_EQ(menu.itemWithTag(AppMenu::kLoginItemTag)->text(), "Log Out");
    for (QMenu* each : {&menu.applicationMenu(), &menu.editMenu(), &menu.windowMenu()}) {
        EXPECT_EQ(each->font().pixelSize(), 14);
    }
    EXPECT_EQ(window.menuBar()->font().pixelSize(), 14);
}

TEST_F(AppMenuTest, BarSitsAboveContentThatKeepsItsSize) {
    showActive();
    const int bar = window.menuBar()->height();
    ASSERT_GT(bar, 0);
    EXPECT_EQ(window.menuBar()->geometry(), QRect(0, 0, MainWindow::kWidth, bar));
    // The window grows by the bar's height instead of taking it from the content: the total height
    // is kHeight + bar.
    EXPECT_EQ(window.size(), QSize(MainWindow::kWidth, MainWindow::kHeight + bar));
    // The switch's container is the first thing under the bar, where it was without one.
    QWidget* top = window.toggle().parentWidget();
    EXPECT_EQ(top->geometry().topLeft(), QPoint(0, bar));
    EXPECT_EQ(top->width(), MainWindow::kWidth);
}

TEST_F(AppMenuTest, KeysReachTheCommandsWhileTheWindowIsActive) {
    const struct {
        QKeyCombination keys;
        const char* command;
    } cases[] = {
        {Qt::CTRL | Qt::Key_O, "showDetails"},
        {Qt::CTRL | Qt::Key_Comma, "showSettings"},
        {Qt::CTRL | Qt::Key_U, "checkForUpdatesManual"},
        {Qt::CTRL | Qt::Key_L, "showLog"},
    };
    showActive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Emptied for each row, so the comparison proves that the key ran its own command once and
        // no other recorded one.
        commands.clear();
        QTest::keyClick(&window, c.keys.key(), c.keys.keyboardModifiers());
        EXPECT_EQ(commands, std::vector<std::string>{c.command});
    }
}

TEST_F(AppMenuTest, WindowKeysMinimiseAndCloseAndQuitOnlyClosesWithATray) {
    showActive();
    QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(window.isMinimized());
    // The minimised window is restored before it is made active again for the next key.
    window.showNormal();
    showActive();
    QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
    // The qualified call asks for QWidget's own visibility, whatever MainWindow itself declares
    // under that name.
    EXPECT_FALSE(window.QWidget::isVisible());
    showActive();
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window.QWidget::isVisible());
    // With a tray the quit key closes the window and asks nothing of the controller. The streamed
    // front() is evaluated on failure alone, when the list does have an element.
    EXPECT_TRUE(actions.calls.empty()) << actions.calls.front();
}

class AppMenuNoTrayTest : public AppMenuTest {
  protected:
    // The base constructor sets up both menu and window, so passing false is all that differs.
    AppMenuNoTrayTest() : AppMenuTest(false) {}
};

TEST_F(AppMenuNoTrayTest, QuitKeyAsksTheControllerToQuitAndHideMinimises) {
    showActive();
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"quitApp"});
    // Quitting was answered with Cancel: the window stays.
    EXPECT_TRUE(window.QWidget::isVisible());
    // Hidden, nothing would be left to bring it back by.
    menu.hideApplication();
    EXPECT_TRUE(window.QWidget::isVisible());
    EXPECT_TRUE(window.isMinimized());
    // Show All also undoes the minimising that hiding comes down to without a tray.
    menu.showAll();
    EXPECT_FALSE(window.isMinimized());
}

TEST_F(AppMenuTest, HideHidesEveryWindowAndShowAllBringsThemBack) {
    showActive();
    // A second window is opened so that hiding is shown to cover more than the main one.
    window.showLogPanel();
    ASSERT_TRUE(window.logPanel()->isVisible());
    itemTitled(menu.applicationMenu(), "Hide KOVA")->trigger();
    EXPECT_FALSE(window.QWidget::isVisible());
    EXPECT_FALSE(window.logPanel()->isVisible());
    itemTitled(menu.applicationMenu(), "Show All")->trigger();
    EXPECT_TRUE(window.QWidget::isVisible());
    EXPECT_TRUE(window.logPanel()->isVisible());
}

TEST_F(AppMenuTest, ControllerUpdatesReachTheTrayAndTheApplicationMenu) {
    // The fan-out passes one update on to the menus added to it, so the sender deals with a single
    // object. The tray menu is set up without actions, as the test reads its items and never
    // triggers them.
    TrayStatusMenu tray;
    tray.setup({});
    StatusMenuFanOut menus;
    menus.add(tray);
    menus.add(menu);
    QAction* appConnect = itemTitled(menu.applicationMenu(), "Connect");
    QAction* trayConnect = itemTitled(tray.menu(), "Connect");
    QAction* login = menu.itemWithTag(AppMenu::kLoginItemTag);
    ASSERT_TRUE(appConnect && trayConnect && login);

    // Signed in with a ready helper, then connected; signed out; server mode.
    menus.setTitle(MenuItem::LoginLogout, "Logout");
    menus.setEnabled(MenuItem::Connect, true);
    menus.setTitle(MenuItem::Connect, "Disconnect");
    for (QAction* connect : {appConnect, trayConnect}) {
        EXPECT_EQ(connect->text(), "Disconnect");
        EXPECT_TRUE(connect->isEnabled());
    }
    EXPECT_EQ(login->text(), "Logout");
    menus.setTitle(MenuItem::LoginLogout, "Login");
    menus.setEnabled(MenuItem::Connect, false);
    // Found again by tag although its title has changed twice by now.
    EXPECT_EQ(menu.itemWithTag(AppMenu::kLoginItemTag)->text(), "Login");
    EXPECT_FALSE(appConnect->isEnabled());
    menus.setHidden(MenuItem::Connect, true);
    EXPECT_FALSE(appConnect->isVisible());
    EXPECT_FALSE(trayConnect->isVisible());
    // Items only the tray has leave the application menu as it was.
    menus.setHidden(MenuItem::PersonalServer, true);
    menus.setTitle(MenuItem::Account, "My Account");
    // Sixteen includes the separators and the hidden Connect: no item came or went.
    EXPECT_EQ(entries(menu.applicationMenu()).size(), 16u);

    login->trigger();
    // A disabled action ignores trigger(), so Connect, hidden and disabled above, is brought back
    // first. This is done on the action itself, not through the fan-out.
    appConnect->setVisible(true);
    appConnect->setEnabled(true);
    appConnect->trigger();
    EXPECT_EQ(commands, (std::vector<std::string>{"loginMenuAction", "toggleConnection"}));
}

TEST_F(AppMenuTest, EditCommandsActOnTheFocusedTextField) {
    showActive();
    window.updateProfileState(ProfileState::None);
    QLineEdit& email = window.emailField();
    email.setFocus();
    // The commands act on whichever text field has the focus, so the test waits until the focus
    // has really moved.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == &email; }));
    QTest::keyClicks(&email, "ann@example.com");
    const auto edit = [this](const char* title) { itemTitled(menu.editMenu(), title)->trigger(); };

    edit("Select All");
    EXPECT_EQ(email.selectedText(), "ann@example.com");
    edit("Cut");
    EXPECT_EQ(email.text(), "");
    EXPECT_EQ(QApplication::clipboard()->text(), "ann@example.com");
    edit("Paste");
    edit("Paste");
    EXPECT_EQ(email.text(), "ann@example.comann@example.com");
    // The two pastes are separate undo steps: Undo takes back the second alone, and Redo puts it
    // back.
    edit("Undo");
    EXPECT_EQ(email.text(), "ann@example.com");
    edit("Redo");
    EXPECT_EQ(email.text(), "ann@example.comann@example.com");
    edit("Select All");
    edit("Copy");
    EXPECT_EQ(QApplication::clipboard()->text(), "ann@example.comann@example.com");

    // The password never reaches the clipboard.
    QLineEdit& password = window.passwordField();
    password.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == &password; }));
    QTest::keyClicks(&password, "secret");
    edit("Select All");
    edit("Copy");
    // The clipboard still holds the doubled address from the copy before, so an unchanged value
    // shows that nothing was taken from the password field.
    EXPECT_EQ(QApplication::clipboard()->text(), "ann@example.comann@example.com");

    // With no text field focused the commands do nothing.
    window.setFocus();
    // The return value tells whether a text field was there to take the command.
    EXPECT_FALSE(AppMenu::editFocused(EditCommand::Paste));
}

}  // namespace
}  // namespace kova
