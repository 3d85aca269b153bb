// The settings window's part of the picture tour: it opens the window and works it as
// a user would, saving a picture at each step:
//   settings-split-off (or "settings" when a split mode is on, then split-off),
//   settings-all-except-listed, settings-curated (the curated list loaded into the
//   editor, not saved), settings-unsaved-question (switching to "Only listed" with
//   those edits asks; answered "Don't Save"), settings-only-listed.
// It then switches back to the mode the window opened with, closes the window and
// calls `done`. Nothing is saved: the lists stay as stored. Main thread only.
#pragma once

#include <QPixmap>
#include <functional>
#include <memory>
#include <string>

#include "core/MainQueue.h"
#include "ui/SettingsWindowController.h"

namespace kova {

class SettingsTour {
  public:
    static constexpr Duration kSettleTime = std::chrono::milliseconds(400);
    static constexpr Duration kPollInterval = std::chrono::milliseconds(100);
    // The curated fetch's own time-out is 10 s.
    static constexpr Duration kCuratedWait = std::chrono::seconds(12);

    // Saves a picture under a moment's name; false stops the tour (the owner ends it).
    using SavePicture = std::function<bool(const QPixmap& picture, const std::string& moment)>;

    SettingsTour(SettingsWindowController& window, MainQueue& queue, SavePicture save);
    ~SettingsTour();
    SettingsTour(const SettingsTour&) = delete;
    SettingsTour& operator=(const SettingsTour&) = delete;

    void start(std::function<void()> done);

  private:
    // Runs `action`, then after the settle time saves `moment` and runs `next`.
    void step(const std::function<void()>& action, const std::string& moment,
              std::function<void()> next);
    void afterSettle(std::function<void()> then);
    // The question the next click raises: pictured as `moment` (unless empty) over the
    // window, then answered with the button titled `answer`.
    void answerNextQuestion(const std::string& moment, const std::string& answer);
    void waitForCurated(SteadyTime deadline, std::function<void()> then);

    void showOpened();
    void showBypass();
    void loadCurated();
    void switchWithEdits();
    void finish();

    SettingsWindowController& window_;
    MainQueue& queue_;
    SavePicture save_;
    std::function<void()> done_;
    long long openedMode_ = 0;
    bool stopped_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
