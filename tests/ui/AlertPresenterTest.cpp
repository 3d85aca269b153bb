// Alerts as message boxes: button order and default, the suppression checkbox, the
// text field and the accessory lines and link, answered by a real click.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "ui/QtAlertPresenter.h"

namespace kova {
namespace {

// Builds message boxes from an alert description and checks their parts, then runs them modally
// and checks the answer. The function here fills in the optional parts the tests look at, and its
// description serves both the build test and a modal one. A modal run blocks its caller, so such a
// test first queues a zero-delay timer; the callback runs inside the box's own event loop, finds
// the box as the active modal widget and presses a button.
AlertSpec fullAlert(int* linkActivations) {
    AlertSpec alert;
    alert.title = "Rename <b>server</b>";
    alert.text = "Choose a name.";
    alert.buttons = {"Save", "Cancel"};
    alert.suppressionText = "Don't ask again";
    alert.textFieldInitial = "Home";
    alert.accessoryLines = {"line one", "line two"};
    // The link's action keeps the raw pointer, so the counter has to outlive the alert and any box
    // that can still run it.
    alert.accessoryLink = AlertLink{"Open the guide", [linkActivations] { ++*linkActivations; }};
    return alert;
}

TEST(QtAlertPresenterTest, BuildsEveryPartInOrder) {
    int activations = 0;
    const auto box = QtAlertPresenter::build(fullAlert(&activations));
    // The tags come back untouched and the format is plain text, so a title with markup is shown
    // as typed.
    EXPECT_EQ(box->text(), "Rename <b>server</b>");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    const auto buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(box->defaultButton()->text(), "Save");
    ASSERT_NE(box->checkBox(), nullptr);
    EXPECT_EQ(box->checkBox()->text(), "Don't ask again");
    auto* field = box->findChild<QLineEdit*>("alertTextField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "Home");
    QStringList lines;
    // The link is a push button, so a search for labels finds just the text lines.
    for (QLabel* label : box->findChild<QWidget*>("accessory")->findChildren<QLabel*>()) {
        lines << label->text();
    }
    EXPECT_EQ(lines, (QStringList{"line one", "line two"}));
    auto* link = box->findChild<QPushButton*>("accessoryLink");
    ASSERT_NE(link, nullptr);
    link->click();
    EXPECT_EQ(activations, 1);
}

TEST(QtAlertPresenterTest, RunsModallyAndReportsTheAnswer) {
    int activations = 0;
    QtAlertPresenter presenter;
    // Answers once the box runs: tick, type, follow the link (the box stays), press "Cancel".
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        box->checkBox()->setChecked(true);
        box->findChild<QLineEdit*>("alertTextField")->setText("Cottage");
        box->findChild<QPushButton*>("accessoryLink")->click();
        EXPECT_TRUE(box->isVisible());
        box->buttons()[1]->click();
    });
    const AlertResponse response = presenter.runModalInFront(fullAlert(&activations));
    // The answer is an index into the alert's buttons: Save is 0, Cancel is 1.
    EXPECT_EQ(response.button, 1);
    EXPECT_TRUE(response.suppressionChecked);
    EXPECT_EQ(response.fieldText, "Cottage");
    EXPECT_EQ(activations, 1);
}

TEST(QtAlertPresenterTest, WithoutButtonsOneOkThatIsTheDefault) {
    QtAlertPresenter presenter;
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->defaultButton()->text(), "OK");
        box->defaultButton()->click();
    });
    AlertSpec alert;
    alert.title = "KOVA VPN Client";
    // An alert that names no buttons still gets an ordinary answer, index 0 for the OK button.
    EXPECT_EQ(presenter.runModalInFront(alert).button, 0);
}

}  // namespace
}  // namespace kova
