/*
 * Photographs the running main window as it moves from sign-in through connecting to disconnected,
 * and steers it once the traffic counters move. Each change of state posts windowChanged(), which
 * names the current moment and schedules its picture. The "counters" picture leads on to the
 * server picker, the switch-off, the settings and an optional further walk. Success, failure and
 * the time limit all go through end(), which calls finish_ once. Queued tasks hold a weak
 * reference to alive_, so those that outlive the tour do nothing.
 */
#include "ui/ScreenshotTour.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <cstdio>

#include "ui/ServerPicker.h"
#include "ui/WindowPicture.h"

namespace kova {

ScreenshotTour::ScreenshotTour(MainWindow& window, MainQueue& queue, std::string folder,
                               std::ostream& out, std::function<void(int)> finish,
                               Duration timeLimit)
    : window_(window),
      queue_(queue),
      folderPath_(std::move(folder)),
      out_(out),
      finish_(std::move(finish)),
      timeLimit_(timeLimit) {}

// The window can outlive the tour, so its callback, which captures `this`, has to be removed.
// Tasks still in the queue find alive_ expired.
ScreenshotTour::~ScreenshotTour() {
    window_.onStateShown = nullptr;
    deadline_.cancel();
}

// On an error text nothing has been scheduled and finish_ will not be called; on nullopt the
// outcome comes later through finish_.
std::optional<std::string> ScreenshotTour::start(std::function<void()> then) {
    const QString path = QString::fromStdString(folderPath_);
    if (!QDir().mkpath(path)) return "cannot create the folder " + folderPath_;
    folder_ = QDir(path);
    const std::weak_ptr<int> alive = alive_;
    // Posted: the window calls this in the middle of the controller's update.
    window_.onStateShown = [this, alive] {
        queue_.post([this, alive] {
            if (alive.lock()) windowChanged();
        });
    };
    deadline_ = queue_.postAfter(timeLimit_, [this, alive] {
        if (!alive.lock()) return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit_).count();
        end(1, "stopped after " + std::to_string(seconds) + " s; the last moment reached was \"" +
                   (reached_.empty() ? std::string("none") : reached_) + "\"");
    });
    watchAlerts();
    lastMoment_ = momentNow();
    // An empty moment, such as a signed-in window whose switch is still disabled, is photographed
    // as "opened".
    takeWhenSettled(lastMoment_.empty() ? "opened" : lastMoment_);
    if (then) {
        // Due at the same moment as the first picture, and posted after it.
        queue_.postAfter(settleTime(lastMoment_), [alive, then = std::move(then)] {
            if (alive.lock()) then();
        });
    }
    return std::nullopt;
}

// A missing profile outweighs any status. The same idle window is "signed-in" before the first
// connection and "disconnected" after it, which is why wasConnected_ is kept. An empty result
// means a state in between, for which windowChanged() takes no picture.
std::string ScreenshotTour::momentNow() const {
    const std::string& status = window_.currentStatus();
    if (window_.profileState() == ProfileState::None) return "signed-out";
    if (status == "Connecting") return "connecting";
    if (status == "GettingReady") return "getting-ready";
    if (status == "Connected") return "connected";
    if (!window_.toggleEnabled()) return "";
    return wasConnected_ ? "disconnected" : "signed-in";
}

void ScreenshotTour::windowChanged() {
    if (ended_) return;
    if (window_.currentStatus() == "Connected") {
        wasConnected_ = true;
        // The message line shows the counters ("↓…  ↑…") while connected.
        const QString traffic = window_.messageLabel().text();
        // A text without the down arrow is some other message, and a repeated text shows no
        // movement; neither counts as a change.
        if (traffic.contains(QChar(0x2193)) && traffic != lastTraffic_) {
            lastTraffic_ = traffic;
            ++trafficChanges_;
        }
    }
    const std::string moment = momentNow();
    if (!moment.empty() && moment != lastMoment_) {
        // Remembered when the picture is scheduled, so further updates within the same moment do
        // not schedule it again.
        lastMoment_ = moment;
        if (moment == "disconnected") {
            takeWhenSettled(moment, [this] {
                if (!disconnectAsked_) {
                    end(1, "the connection ended before the tour turned it off");
                } else {
                    visitSettings();
                }
            });
        } else {
            takeWhenSettled(moment);
        }
    }
    // The first counters are the ones read at connecting; the second change shows them moving.
    if (moment == "connected" && trafficChanges_ >= 2 && !countersTaken_) {
        // Set before the wait, so that traffic updates arriving meanwhile do not open the picker a
        // second time.
        countersTaken_ = true;
        takeWhenSettled("counters", [this] { openPicker(); });
    }
}

Duration ScreenshotTour::settleTime(const std::string& moment) {
    // Nothing moves on the way into these, and they can be short: signed in, the
    // application may start connecting at once.
    if (moment == "signed-out" || moment == "signed-in" || moment == "opened") {
        return Duration::zero();
    }
    return kSettleTime;
}

// The moment is checked again after the wait: a "connecting" that has become "connected" is
// dropped together with its `after`. momentNow() returns neither "counters" nor "opened", so these
// are matched to "connected" and to the empty moment.
void ScreenshotTour::takeWhenSettled(const std::string& moment, std::function<void()> after) {
    const std::weak_ptr<int> alive = alive_;
    queue_.postAfter(settleTime(moment), [this, alive, moment, after = std::move(after)] {
        if (!alive.lock() || ended_) return;
        const std::string now = momentNow();
        const bool stillShown = now == moment || (moment == "counters" && now == "connected") ||
                                (moment == "opened" && now.empty());
        if (!stillShown) return;  // passed before its picture; the next moment has its own
        if (!save(settledPicture(window_), moment)) return;
        if (after) after();
    });
}

// The number follows the count of files saved so far: after two, "connected" becomes
// "03-connected.png". A failed write ends the tour here, so callers only have to return on false.
bool ScreenshotTour::save(const QPixmap& image, const std::string& moment) {
    char number[8];
    std::snprintf(number, sizeof number, "%02zu", saved_.size() + 1);
    const std::string name = std::string(number) + "-" + moment + ".png";
    const QString path = folder_.filePath(QString::fromStdString(name));
    if (!image.save(path, "PNG")) {
        end(1, "cannot write " + path.toStdString());
        return false;
    }
    saved_.push_back(path.toStdString());
    reached_ = moment;
    out_ << "Screenshot: " << saved_.back() << std::endl;
    return true;
}

void ScreenshotTour::openPicker() {
    const std::weak_ptr<int> alive = alive_;
    auto disconnect = [this, alive] {
        if (!alive.lock() || ended_) return;
        // As the user turns the switch off.
        if (window_.currentStatus() != "Connected") return;
        // Set before the switch is turned, because the "disconnected" picture's callback reads it
        // to tell the tour's own switch-off from a lost connection.
        disconnectAsked_ = true;
        window_.toggleAction();
    };
    window_.serverButtonClicked();
    ServerPicker* picker = window_.serverPicker();
    if (!picker || !picker->isShown()) {
        out_ << "Screenshot tour: the server picker did not open (no servers to list)" << std::endl;
        disconnect();
        return;
    }
    queue_.postAfter(kSettleTime, [this, alive, disconnect] {
        if (!alive.lock() || ended_) return;
        ServerPicker* shown = window_.serverPicker();
        // A picker that closed during the wait costs only its picture; the tour still goes on to
        // disconnect.
        if (shown && shown->isShown()) {
            // The picker as the user sees it: over the window it dropped from.
            if (!save(settledPictureWithPopup(window_, *shown), "server-picker")) return;
            shown->hide();
        }
        disconnect();
    });
}

void ScreenshotTour::visitSettings() {
    SettingsWindowController* settings = openSettings_ ? openSettings_() : nullptr;
    if (!settings) {
        walkOn();
        return;
    }
    // Held as a member because its work continues after this method returns. Once it is set,
    // watchAlerts() leaves message boxes alone.
    settingsTour_ = std::make_unique<SettingsTour>(
        *settings, queue_, [this](const QPixmap& picture, const std::string& moment) {
            return save(picture, moment);
        });
    settingsTour_->start([this] { walkOn(); });
}

void ScreenshotTour::walkOn() {
    if (!followingWalk_) {
        end(0, "");
        return;
    }
    const std::weak_ptr<int> alive = alive_;
    // The walk saves through the same numbering and gets false when a picture was not saved or the
    // tour is over; its own result ends the tour.
    followingWalk_(
        [this, alive](const QPixmap& image, const std::string& moment) {
            return alive.lock() && !ended_ && save(image, moment);
        },
        [this, alive](int status, const std::string& why) {
            if (alive.lock()) end(status, why);
        });
}

// Each check schedules the next, until the tour ends or is destroyed.
void ScreenshotTour::watchAlerts() {
    const std::weak_ptr<int> alive = alive_;
    queue_.postAfter(kAlertCheckInterval, [this, alive] {
        if (!alive.lock() || ended_) return;
        // The alert runs its own event loop; this queue's tasks still run inside it.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isVisible() && !settingsTour_) {
            const auto buttons = box->buttons();
            // One button makes a plain notice, which is saved and then dismissed; any other number
            // ends the tour with status 1.
            if (buttons.size() != 1) {
                end(1, "an alert asks a question, which the tour does not answer: \"" +
                           box->windowTitle().toStdString() + "\"");
                return;
            }
            if (!save(box->grab(), "notice")) return;
            buttons.front()->click();
        }
        watchAlerts();
    });
}

// The first call decides the status. ended_ is set before finish_ runs, so a later failure or
// deadline cannot report again.
void ScreenshotTour::end(int status, const std::string& why) {
    if (ended_) return;
    ended_ = true;
    deadline_.cancel();
    if (!why.empty()) out_ << "Screenshot tour: " << why << std::endl;
    out_ << "Screenshots: " << saved_.size() << " in " << folderPath_ << std::endl;
    finish_(status);
}

}  // namespace kova
