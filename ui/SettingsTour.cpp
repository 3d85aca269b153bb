/*
 * Works the settings window through a chain of callbacks: a step clicks a real control, waits for
 * the window to settle, saves a picture and then starts the next step. A question raised by a
 * click holds up that click, so its answer is queued beforehand and runs in the question's own
 * event loop. The delayed callbacks share the alive_ token and stopped_: once the tour is
 * destroyed or a picture fails to save, the chain ends without calling done.
 */
#include "ui/SettingsTour.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "core/Localization.h"
#include "ui/QtText.h"
#include "ui/WindowPicture.h"

namespace kova {

SettingsTour::SettingsTour(SettingsWindowController& window, MainQueue& queue, SavePicture save)
    : window_(window), queue_(queue), save_(std::move(save)) {}

SettingsTour::~SettingsTour() = default;

void SettingsTour::start(std::function<void()> done) {
    done_ = std::move(done);
    window_.showWindow();
    // Read after showWindow(), which reloads the controls from the stored values when the window
    // was hidden.
    openedMode_ = window_.currentMode();
    afterSettle([this] { showOpened(); });
}

void SettingsTour::afterSettle(std::function<void()> then) {
    // The token is tested before stopped_, so the callback touches no member of a destroyed tour.
    const std::weak_ptr<int> alive = alive_;
    queue_.postAfter(kSettleTime, [this, alive, then = std::move(then)] {
        if (alive.lock() && !stopped_) then();
    });
}

void SettingsTour::step(const std::function<void()>& action, const std::string& moment,
                        std::function<void()> next) {
    if (action) action();
    afterSettle([this, moment, next = std::move(next)] {
        if (!save_(window_.grab(), moment)) {
            stopped_ = true;
            return;
        }
        next();
    });
}

void SettingsTour::showOpened() {
    if (openedMode_ == 0) {
        step(nullptr, "settings-split-off", [this] { showBypass(); });
        return;
    }
    step(nullptr, "settings", [this] {
        // A clean editor: turning split tunneling off asks nothing.
        step([this] { window_.splitEnableToggle().click(); }, "settings-split-off",
             [this] { showBypass(); });
    });
}

void SettingsTour::showBypass() {
    step(
        [this] {
            // Turning the toggle on brings back the segment chosen last; if that was "Only
            // listed", a second click moves to mode 1.
            window_.splitEnableToggle().click();
            if (window_.currentMode() != 1) window_.splitModeSegment(0).click();
        },
        "settings-all-except-listed", [this] { loadCurated(); });
}

void SettingsTour::loadCurated() {
    // The same test as in loadCuratedList(), which asks before replacing a list that isn't blank.
    if (!window_.splitTextView().toPlainText().trimmed().isEmpty()) {
        answerNextQuestion("", L("Replace"));
    }
    window_.splitLoadButton().click();
    waitForCurated(queue_.now() + kCuratedWait,
                   [this] { step(nullptr, "settings-curated", [this] { switchWithEdits(); }); });
}

void SettingsTour::waitForCurated(SteadyTime deadline, std::function<void()> then) {
    const bool loading = window_.splitStatusLabel().text() == qs(L("Loading curated list…"));
    // A failed load or a passed deadline lets the tour go on as well.
    if (!loading || queue_.now() >= deadline) {
        then();
        return;
    }
    const std::weak_ptr<int> alive = alive_;
    queue_.postAfter(kPollInterval, [this, alive, deadline, then = std::move(then)]() mutable {
        if (alive.lock() && !stopped_) waitForCurated(deadline, std::move(then));
    });
}

void SettingsTour::switchWithEdits() {
    // With unsaved edits (the curated list) the switch asks; the question's own event
    // loop runs the answer.
    step(
        [this] {
            // A failed load can leave the editor clean; then no question comes and no answer is
            // queued.
            if (window_.splitTextDirty()) {
                answerNextQuestion("settings-unsaved-question", L("Don't Save"));
            }
            window_.splitModeSegment(1).click();
        },
        "settings-only-listed", [this] { finish(); });
}

void SettingsTour::answerNextQuestion(const std::string& moment, const std::string& answer) {
    afterSettle([this, moment, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (!moment.empty() && !save_(pictureWithPopup(window_, *box), moment)) {
            stopped_ = true;
        }
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == commandText(answer)) chosen = button;
        }
        // Whatever the answer, the question is closed so that the run goes on.
        if (chosen) {
            chosen->click();
        } else {
            box->reject();
        }
    });
}

void SettingsTour::finish() {
    // The mode clicks stored their modes, so this also puts the stored mode back.
    window_.requestSwitchToMode(openedMode_);
    window_.close();
    if (done_) done_();
}

}  // namespace kova
