// The "Settings" window: start at login, automatic connection, local network access,
// interface language, profile import and the split-tunnel list editor. Every control
// stores its setting at once, except the list, which is edited as text and committed
// with "Save"; switching the split mode or closing the window with unsaved edits asks
// first. Made once by the shell and kept: closing only hides it, and each show reloads
// the split controls from the stored values. Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/AlertPresenter.h"
#include "core/UserDefaults.h"
#include "split_tunnel/LocalNetworkDirectives.h"
#include "split_tunnel/LoginItem.h"
#include "split_tunnel/SplitTunnelLists.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kova {

struct SettingsWindowPorts {
    UserDefaults& defaults;
    SplitTunnelLists& lists;
    LocalNetworkAccess& localNetwork;
    LoginItem& loginItem;
    AlertPresenter& alerts;
    // The controller's profile import (it shows the open panel); empty when the
    // controller offers none.
    std::function<void()> loadProfileFromFile;
};

class SettingsWindowController final : public QWidget {
  public:
    static constexpr int kWidth = 420;
    static constexpr int kHeight = 566;
    static constexpr int kMargin = 20;
    static constexpr int kHelpWidth = 280;
    static constexpr int kHelpInset = 12;
    // The list question's buttons, in order.
    enum SaveAnswer { Save = 0, DontSave = 1, Cancel = 2 };

    explicit SettingsWindowController(SettingsWindowPorts ports);
    ~SettingsWindowController() override;

    // Shows and raises the window; coming from hidden, reloads the split controls and
    // the editor from the stored values.
    void showWindow();
    // The close request: false keeps the window open (a declined or failed save).
    bool windowShouldClose();

    // ---- Control handlers, top to bottom ----
    void startAtLoginChanged();
    void autoConnectChanged();
    void localNetworkChanged();
    void showLocalNetworkHelp();
    void languageChanged();
    void importProfileClicked();
    void splitEnableToggled();
    void splitModeChanged();
    void textDidChange();
    void loadCuratedList();
    void saveSplitTunnel();

    // ---- Reading and setting the split controls ----
    // 0 while "Split tunneling" is off, else the segment's mode (1 or 2).
    [[nodiscard]] long long currentMode() const;
    // The segment's mode, whether split tunneling is on or not.
    [[nodiscard]] long long segmentMode() const;
    void syncControlsToMode(long long mode);
    void syncControlsFromDefaults();
    void loadSplitTextForCurrentMode();
    void updateSplitModeUI();
    [[nodiscard]] bool splitTextDirty() const;
    void updateSplitButtons();
    void updateSplitStatus();
    void requestSwitchToMode(long long target);
    // The mode whose list the editor was last loaded from (0 while off).
    [[nodiscard]] long long loadedSplitMode() const { return loadedSplitMode_; }

    // ---- The controls, for the shell's tour and for tests ----
    QCheckBox& startAtLoginCheckbox() { return *startAtLoginCheckbox_; }
    QCheckBox& autoConnectCheckbox() { return *autoConnectCheckbox_; }
    QCheckBox& localNetworkCheckbox() { return *localNetworkCheckbox_; }
    QToolButton& localNetworkHelpButton() { return *localNetworkHelpButton_; }
    QComboBox& languagePopup() { return *languagePopup_; }
    QPushButton& importButton() { return *importButton_; }
    QCheckBox& splitEnableToggle() { return *splitEnableToggle_; }
    // Segment 0 "All except listed", segment 1 "Only listed".
    QPushButton& splitModeSegment(int index) { return *segments_[index == 0 ? 0 : 1]; }
    QLabel& splitInstrLabel() { return *splitInstrLabel_; }
    QPlainTextEdit& splitTextView() { return *splitTextView_; }
    QLabel& splitStatusLabel() { return *splitStatusLabel_; }
    QPushButton& splitLoadButton() { return *splitLoadButton_; }
    QPushButton& splitSaveButton() { return *splitSaveButton_; }
    // The local-network hint, while it is shown.
    [[nodiscard]] QWidget* localNetworkHelpPopover() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildViews();
    void loadSettings();
    // Steps shared by the first load and every show from hidden.
    void reloadSplitControls(bool buttonsFirst);
    [[nodiscard]] std::string editorText() const;
    void setEditorText(const std::string& text);
    // The list of `mode` as stored, or as last committed while its save is still
    // being stored.
    [[nodiscard]] std::string storedText(long long mode) const;
    // Validates and commits the editor's text as the list of `mode`; false when
    // validation refused it (its alert was shown).
    bool validateAndCommit(long long mode);
    SaveAnswer askToSaveChanges();
    void fetchCuratedListAndReplace();

    SettingsWindowPorts ports_;
    long long loadedSplitMode_ = 0;
    // Texts committed per mode whose save is not stored yet, with the number of saves
    // of that mode still outstanding.
    struct PendingText {
        std::string text;
        int outstanding = 0;
    };
    std::map<long long, PendingText> pendingTexts_;
    // While the curated list is being fetched "Curated" stays disabled.
    bool curatedLoading_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    QCheckBox* startAtLoginCheckbox_ = nullptr;
    QCheckBox* autoConnectCheckbox_ = nullptr;
    QCheckBox* localNetworkCheckbox_ = nullptr;
    QToolButton* localNetworkHelpButton_ = nullptr;
    QComboBox* languagePopup_ = nullptr;
    QPushButton* importButton_ = nullptr;
    QCheckBox* splitEnableToggle_ = nullptr;
    QButtonGroup* splitModeControl_ = nullptr;
    QPushButton* segments_[2] = {nullptr, nullptr};
    QLabel* splitInstrLabel_ = nullptr;
    QPlainTextEdit* splitTextView_ = nullptr;
    QLabel* splitStatusLabel_ = nullptr;
    QPushButton* splitLoadButton_ = nullptr;
    QPushButton* splitSaveButton_ = nullptr;
    // Kept once made, so that the next click on the help button closes it.
    std::unique_ptr<QFrame> helpPopover_;
};

}  // namespace kova
