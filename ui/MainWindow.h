// The main window: the VPN switch with the connection status, the chosen server, the
// profile area, the sign-in form, the message line and the menus; in personal-server
// mode the same switch and areas show the personal server. It holds no connection
// logic: the controller pushes every state in (MainWindowView) and every user action
// goes out through MainWindowActions. Main thread only, except appendLog.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/AlertPresenter.h"
#include "app/MainWindowView.h"
#include "core/MainQueue.h"
#include "ui/ClickableLabel.h"
#include "ui/LogPanel.h"
#include "ui/MainWindowActions.h"
#include "ui/Spinner.h"
#include "ui/ToggleSwitch.h"

class QMenu;
class QMenuBar;

namespace kova {

class AppMenu;
class ServerPicker;

class MainWindow final : public QWidget, public MainWindowView {
  public:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 470;
    // Widths that outside texts are fitted to with "…": a line of the profile group, the
    // server button's title; the message line's lines.
    static constexpr int kLineWidth = kWidth - 40;
    static constexpr int kServerTitleWidth = kWidth - 72;
    static constexpr int kMessageLines = 3;
    // Five logo taps, each within this many seconds of the previous one.
    static constexpr double kTapInterval = 1.5;
    static constexpr Duration kHostPollInterval = std::chrono::seconds(5);
    static constexpr const char* kCensoredWarningDismissedKey = "kova_censored_warning_dismissed";

    struct Options {
        // Without a tray the window is the only way in: closing it quits, and its menu
        // offers "Quit".
        bool trayAvailable = true;
    };

    // `queue` runs timers and the log lines of other threads; it also tells the time.
    MainWindow(MainWindowActions& actions, MainQueue& queue, AlertPresenter& alerts,
               Options options);
    ~MainWindow() override;

    // ---- MainWindowView ----
    void updateUIMode(UIMode mode) override;
    void updateProfileState(ProfileState state) override;
    void updateServiceState(ConnectionState state, const Json& info) override;
    void showMessage(const std::string& text, MessageKind kind) override;
    void updateConfigInfo(const std::optional<std::string>& config,
                          const std::optional<std::string>& name, bool isCustomProfile) override;
    void updateUserInfo(const std::optional<std::string>&,
                        const std::optional<std::string>&) override {}
    void updateAvailableServers(const ServerList& servers,
                                const std::optional<long long>& selectedServerId) override;
    void updateConnectedServerInfo(const ServerRecord& server) override;
    void clearServerInfo() override;
    void serverSelectionChanged(const std::optional<long long>& serverId) override;
    void updateServerSummary(const std::string& summary) override;
    void showImportedProfile(const std::string& fileName, const ServerRecord& server) override;
    void updateImportedStatus(const std::string& fileName, SystemTime date) override;
    void updateDirectoryStatus(std::optional<SystemTime> date, bool refreshing) override;
    void updateTrafficStats(std::uint64_t bytesReceived, std::uint64_t bytesSent) override;
    void setCountryUnverified(bool unverified) override;
    void appendLog(const std::string& text) override;
    void showLogPanel() override;
    void showWindow() override;
    void close() override { QWidget::close(); }
    bool isVisible() const override { return QWidget::isVisible() && !isMinimized(); }

    // Shows the application menu as the window's menu bar, above the content, which
    // keeps its size; the menu's keys work while the window is active.
    void setApplicationMenu(AppMenu& menu);
    QMenuBar* menuBar() { return menuBar_; }

    // The personal server changed ("KOVAPersonalServerDidChange").
    void hostDidChange();
    // A server picked in the picker.
    void serverPicked(const ServerRecord& server);
    // Tells the window's owner that it was shown or hidden.
    std::function<void(bool visible)> onVisibilityChanged;
    // Called after the window has shown a new profile state, connection state or
    // traffic counters (for whoever records the window's moments).
    std::function<void()> onStateShown;

    // ---- The parts, for the window's owner and its tests ----
    ToggleSwitch& toggle() { return *toggle_; }
    QLabel& statusLabel() { return *statusLabel_; }
    ClickableLabel& messageLabel() { return *messageLabel_; }
    ClickableLabel& configNameLabel() { return *configNameLabel_; }
    ClickableLabel& badgeLabel() { return *badgeLabel_; }
    QLabel& summaryLabel() { return *summaryLabel_; }
    QLabel& connectionLabel() { return *connectionLabel_; }
    QLabel& countryWarningLabel() { return *countryWarning_; }
    QPushButton& serverButton() { return *serverButton_; }
    QLineEdit& emailField() { return *emailField_; }
    QLineEdit& passwordField() { return *passwordField_; }
    QPushButton& loginButton() { return *loginButton_; }
    QWidget& loginGroup() { return *loginGroup_; }
    Spinner& spinner() { return *spinner_; }
    ClickableLabel& logo() { return *logo_; }
    QToolButton& menuButton() { return *menuButton_; }
    QToolButton& optionsButton() { return *optionsButton_; }
    LogPanel* logPanel() { return logPanel_; }
    ServerPicker* serverPicker() { return picker_; }
    [[nodiscard]] const std::string& currentStatus() const { return currentStatus_; }
    [[nodiscard]] ProfileState profileState() const { return profileState_; }
    [[nodiscard]] bool toggleEnabled() const { return toggleEnabled_; }
    [[nodiscard]] bool hostPolling() const { return hostPollTimer_.valid(); }
    // The menus as they would pop up now.
    std::unique_ptr<QMenu> buildMainMenu();
    std::unique_ptr<QMenu> buildOptionsMenu();

    // The user's actions, as the widgets call them.
    void toggleAction();
    void toggleDragged(double dx);
    void loginClicked();
    void logoTapped();
    void serverButtonClicked();
    void exitModeClicked();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void buildViews();
    QWidget* buildTopContainer();
    QWidget* buildProfileGroup();
    void setKnob(bool on, bool animated);
    void setTrack(const QColor& color, bool animated);
    void setStatus(const std::string& text, const QColor& color);
    void setMessageText(const std::string& text, MessageKind kind);
    bool showRichMessage(const std::string& error);
    void clearMessage();
    void showAccountEmail();
    void refreshServerInfoArea();
    void updateServerButtonTitle();
    void renderServerMode();
    void renderServerMessage();
    void updateHostPollTimer();
    void scheduleHostPoll();
    void serverToggleAction();
    void labelClicked(ClickableLabel& label, ProfileState onlyIn, QPoint position);
    void showMainMenu();
    void showOptionsMenu();
    void focusForSignIn();
    void onQueue(Task task);
    void stateShown() {
        if (onStateShown) onStateShown();
    }

    MainWindowActions& actions_;
    MainQueue& queue_;
    AlertPresenter& alerts_;
    Options options_;

    UIMode uiMode_ = UIMode::Client;
    ProfileState profileState_ = ProfileState::None;
    std::string currentStatus_ = "Disconnected";
    bool toggleEnabled_ = false;
    ServerList availableServers_;
    std::optional<long long> selectedServerId_;
    std::optional<ServerRecord> activeServer_;
    std::string serverSummary_;
    std::string configConnectionLine_;
    std::optional<std::string> importedFileName_;
    std::optional<SystemTime> importedDate_;
    std::optional<SystemTime> directoryUpdatedAt_;
    bool directoryRefreshing_ = false;
    bool serverFacePainted_ = false;
    int logoTapCount_ = 0;
    std::optional<SteadyTime> lastLogoTapTime_;
    TaskHandle hostPollTimer_;

    ToggleSwitch* toggle_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* serverButton_ = nullptr;
    QLabel* countryWarning_ = nullptr;
    ClickableLabel* logo_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    QWidget* profileDivider_ = nullptr;
    QLabel* profileDividerLabel_ = nullptr;
    ClickableLabel* configNameLabel_ = nullptr;
    QLabel* summaryLabel_ = nullptr;
    QLabel* connectionLabel_ = nullptr;
    ClickableLabel* badgeLabel_ = nullptr;
    QWidget* loginGroup_ = nullptr;
    QLineEdit* emailField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QToolButton* optionsButton_ = nullptr;
    Spinner* spinner_ = nullptr;
    ClickableLabel* messageLabel_ = nullptr;
    LogPanel* logPanel_ = nullptr;
    ServerPicker* picker_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    // Callbacks of timers and other threads check this before touching the window.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
