// The window's demonstration run (--screenshot-tour FOLDER): it saves the main window
// as PNG files at its main moments while the application runs for real against
// whatever backend and helper it was given, then ends the run by itself:
//   signed-out, signed-in, connecting, connected, counters (the traffic counters have
//   moved), server-picker (the picker opened from the server button), disconnected.
// Once the counters have moved it opens the picker, closes it and turns the switch off
// as a user would; when the window shows Disconnected it finishes with status 0 (or hands
// the run to the following walk, which finishes it). A
// moment that passes before its picture is taken is left out (a picture waits a moment where
// the moment moves the switch, then shows the switch's animations run to their end). A notice (an
// alert with one button, such as the one saying the sign-in will not be remembered without a
// keyring) is pictured and acknowledged; a question is not answered for the user: the tour ends
// there with status 1. Stuck for `timeLimit`, it finishes with status 1 and says which moment it
// reached. It never connects by itself: the application's own auto-connect (or the user) does.
// Given the settings window, it then opens that too and pictures its split modes and its
// unsaved-changes question (SettingsTour) before it finishes. Main thread only.
#pragma once

#include <QDir>
#include <QPixmap>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/MainQueue.h"
#include "ui/MainWindow.h"
#include "ui/SettingsTour.h"

namespace kova {

class ScreenshotTour {
  public:
    static constexpr Duration kSettleTime = std::chrono::milliseconds(400);
    static constexpr Duration kDefaultTimeLimit = std::chrono::seconds(90);
    static constexpr Duration kAlertCheckInterval = std::chrono::milliseconds(250);

    // `finish` ends the run with an exit status. `out` gets one line per file.
    ScreenshotTour(MainWindow& window, MainQueue& queue, std::string folder, std::ostream& out,
                   std::function<void(int status)> finish, Duration timeLimit = kDefaultTimeLimit);
    ~ScreenshotTour();
    ScreenshotTour(const ScreenshotTour&) = delete;
    ScreenshotTour& operator=(const ScreenshotTour&) = delete;

    // Creates the folder and starts watching the window; the error text when the folder
    // cannot be made. `then` runs right after the first picture (the window as it
    // opened), so that it shows the window before anything happens in it.
    [[nodiscard]] std::optional<std::string> start(std::function<void()> then = nullptr);

    // Also pictures the settings window (made on the first call) before finishing.
    void alsoOpenSettings(std::function<SettingsWindowController*()> open) {
        openSettings_ = std::move(open);
    }

    // A walk through another window after the settings pictures, in place of the
    // finish: it saves through `save` (false: the run has ended) and ends the run
    // through `done`.
    using SaveMoment = std::function<bool(const QPixmap& image, const std::string& moment)>;
    using EndRun = std::function<void(int status, const std::string& why)>;
    void setFollowingWalk(std::function<void(SaveMoment save, EndRun done)> walk) {
        followingWalk_ = std::move(walk);
    }

    // The files saved so far, in order.
    [[nodiscard]] const std::vector<std::string>& saved() const { return saved_; }

  private:
    // What the window shows now, as a moment's name ("" when between moments).
    std::string momentNow() const;
    void windowChanged();
    // How long a moment's picture waits: long enough for the switch's animations.
    static Duration settleTime(const std::string& moment);
    void takeWhenSettled(const std::string& moment, std::function<void()> after = nullptr);
    bool save(const QPixmap& image, const std::string& moment);
    void openPicker();
    // The settings pictures, then the following walk or the finish with status 0.
    void visitSettings();
    void walkOn();
    // Looks for a modal alert every kAlertCheckInterval.
    void watchAlerts();
    void end(int status, const std::string& why);

    MainWindow& window_;
    MainQueue& queue_;
    QDir folder_;
    std::string folderPath_;
    std::ostream& out_;
    std::function<void(int)> finish_;
    Duration timeLimit_;

    std::string lastMoment_;
    std::string reached_;
    QString lastTraffic_;
    int trafficChanges_ = 0;
    bool wasConnected_ = false;
    bool countersTaken_ = false;
    bool disconnectAsked_ = false;
    bool ended_ = false;
    std::vector<std::string> saved_;
    std::function<SettingsWindowController*()> openSettings_;
    // While it runs, its questions are its own to answer.
    std::unique_ptr<SettingsTour> settingsTour_;
    std::function<void(SaveMoment, EndRun)> followingWalk_;
    TaskHandle deadline_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
