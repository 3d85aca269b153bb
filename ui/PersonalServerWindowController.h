// The "Personal Server" window: the guided setup and its progress, then the server's
// status with its actions (start, stop, delete, rename, invite, home-network access,
// the port, help with port forwarding). Everything it shows is read from the agent at
// each render, except the state of a setup run the window started itself; every
// action goes to the agent. Each render builds the screen that fits the state anew.
// Main thread only.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/AlertPresenter.h"
#include "core/MainQueue.h"
#include "personal_server/PersonalServerControls.h"
#include "ui/PersonalServerScreen.h"
#include "ui/PersonalServerWindowHost.h"

namespace kova {

class PSFlippedView;

class PersonalServerWindowController final : public QWidget {
  public:
    static constexpr int kWidth = 460;
    static constexpr int kMargin = 22;
    static constexpr int kPanelWidth = kWidth - 2 * kMargin;
    // Between "Disconnect VPN" and the look at the result.
    static constexpr Duration kRenderAfterDisconnect = std::chrono::milliseconds(400);

    // All references must outlive the window. Observes the agent, renders, and asks
    // the agent to refresh its status.
    PersonalServerWindowController(PersonalServerControls& agent, PersonalServerWindowHost& host,
                                   MainQueue& queue, AlertPresenter& alerts,
                                   QWidget* parent = nullptr);
    ~PersonalServerWindowController() override;
    PersonalServerWindowController(const PersonalServerWindowController&) = delete;
    PersonalServerWindowController& operator=(const PersonalServerWindowController&) = delete;

    // Shows and raises the window (centred the first time) and asks for a refresh.
    void showWindow();
    void render();
    [[nodiscard]] PersonalServerScreen derivedState() const;

    // ---- Actions ----
    void setUpTapped();
    void retryReachabilityTapped();
    void dismissSetupTapped();
    void cancelSetupTapped();
    void startTapped();
    void stopTapped();
    void removeTapped();
    void renameTapped();
    void inviteTapped();
    void disconnectVPNTapped();
    void changePortTapped();
    void portForwardingHelpTapped();
    void lanAccessChosen(LanAccessMode mode);
    void closeTapped();
    // A link inside the prose; true when the window handled it.
    bool textViewClickedOnLink(const std::string& link);

    // ---- What the window holds, for the screens and for tests ----
    [[nodiscard]] const PersonalServerSetupRun& setupRun() const { return run_; }
    [[nodiscard]] bool closingAfterDelete() const { return closingAfterDelete_; }
    [[nodiscard]] QLineEdit* nameField() const { return nameField_; }
    // The screen shown now.
    [[nodiscard]] QWidget* content() const;
    [[nodiscard]] int renderCount() const { return renderCount_; }

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    friend class PersonalServerScreenBuilder;

    void agentChanged();
    void windowDidBecomeKey();
    // Starts a setup-like run: the flags, the first stage, a render, then `begin`.
    void beginRun(int stage, const std::string& label,
                  void (PersonalServerControls::*begin)(PersonalServerControls::SetupProgress,
                                                        PersonalServerControls::SetupCompletion));
    void openPeoplePage(const std::optional<std::string>& webToken);
    // Runs `f` on the main queue later unless the window is gone by then.
    template <class F>
    auto guarded(F f) {
        return [alive = std::weak_ptr<int>(alive_), f = std::move(f)](auto&&... args) {
            if (alive.lock()) f(std::forward<decltype(args)>(args)...);
        };
    }

    PersonalServerControls& agent_;
    PersonalServerWindowHost& host_;
    MainQueue& queue_;
    AlertPresenter& alerts_;

    PersonalServerSetupRun run_;
    // Counts runs and their dismissals: reports of a run the user left are dropped.
    std::uint64_t runGeneration_ = 0;
    bool closingAfterDelete_ = false;
    // Filled by the screen being built.
    QPointer<QLineEdit> nameField_;
    QPointer<QPushButton> pendingFooterLeft_;
    QPointer<QPushButton> pendingFooterRight_;
    QPointer<QPushButton> pendingFooterRightExtra_;
    bool hidesFooterLeft_ = false;

    QPointer<PSFlippedView> content_;
    std::uint64_t observer_ = 0;
    bool placed_ = false;
    int renderCount_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
