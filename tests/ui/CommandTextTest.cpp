// Texts with "&" from the controller on every surface that reads "&" as a mnemonic: alert
// buttons, the check box and link, the tray's and the application's menu items, and the
// main window's server button. Each must show the text as written and take no shortcut.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>

#include "core/VirtualMainQueue.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ServerRecords.h"
#include "tests/ui/FakeWindowActions.h"
#include "ui/AppMenu.h"
#include "ui/MainWindow.h"
#include "ui/QtAlertPresenter.h"
#include "ui/StatusMenuFanOut.h"
#include "ui/TrayStatusMenu.h"

namespace kova {
namespace {

// What Qt draws for a button or menu text, by Qt's own rule: a lone "&" is hidden as
// the mnemonic mark, "&&" draws one "&".
QString shown(const QString& text) {
    QAction probe;
    probe.setText(text);
    return probe.iconText();
}

void expectShownAsWritten(const QString& text, const char* written) {
    SCOPED_TRACE(written);
    EXPECT_EQ(shown(text), QString::fromUtf8(written));
    EXPECT_TRUE(QKeySequence::mnemonic(text).isEmpty()) << text.toStdString();
}

TEST(CommandTextTest, AlertButtonsCheckBoxAndLinkShowTheirAmpersands) {
    AlertSpec alert;
    alert.title = "Switch?";
    alert.buttons = {"Disconnect & Switch", "Stop Server & Switch", "Stop Server & Connect",
                     "Cancel"};
    alert.suppressionText = "Don't ask & don't tell";
    alert.accessoryLink = AlertLink{"Terms & Conditions", {}};
    const auto box = QtAlertPresenter::build(alert);
    const QList<QAbstractButton*> buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 4);
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        // Buttons are found by the index they carry: the box may lay them out in its own order.
        for (QAbstractButton* button : buttons) {
            if (button->property("kovaIndex").toInt() == static_cast<int>(i)) {
                expectShownAsWritten(button->text(), alert.buttons[i].c_str());
            }
        }
    }
    expectShownAsWritten(box->checkBox()->text(), "Don't ask & don't tell");
    expectShownAsWritten(box->findChild<QPushButton*>("accessoryLink")->text(),
                         "Terms & Conditions");
}

TEST(CommandTextTest, MenuTitlesFromTheControllerShowTheirAmpersands) {
    TrayStatusMenu tray;
    tray.setup({});
    AppMenu appMenu(AppMenu::Options{.trayAvailable = true});
    appMenu.setup({});
    StatusMenuFanOut menus;
    menus.add(tray);
    menus.add(appMenu);
    menus.setTitle(MenuItem::Connect, "Disconnect & Switch");
    menus.setTitle(MenuItem::LoginLogout, "Log Out & Forget");
    QStringList titles;
    for (QMenu* menu : {&tray.menu(), &appMenu.applicationMenu()}) {
        for (QAction* action : menu->actions()) titles << shown(action->text());
        for (QAction* action : menu->actions()) {
            EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty())
                << action->text().toStdString();
        }
    }
    EXPECT_EQ(titles.count("Disconnect & Switch"), 2);
    EXPECT_EQ(titles.count("Log Out & Forget"), 1);
}

TEST(CommandTextTest, AServerNameWithAnAmpersandOnTheServerButton) {
    VirtualMainQueue queue;
    test::FakeWindowActions actions;
    test::ScriptedAlerts alerts;
    MainWindow window(actions, queue, alerts, MainWindow::Options{.trayAvailable = true});
    window.updateProfileState(ProfileState::Account);
    window.updateAvailableServers(
        {test::record({{"id", 1}, {"host", "10.0.0.1"}, {"name", "Bits & Bytes"}})}, 1);
    expectShownAsWritten(window.serverButton().text(), "Bits & Bytes  ▼");
}

}  // namespace
}  // namespace kova
