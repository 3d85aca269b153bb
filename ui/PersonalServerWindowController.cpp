/*
 * Runs the personal-server window: it redraws the screen from the current state, starts and
 * follows setup runs, and turns button presses into calls on the agent or the host. State flows
 * one way: run_, the agent and the host's connection state give a screen through derivedState(),
 * and render() builds a new view for it and drops the old one. Agent changes lead to a render
 * unless a run started here is going, in which case the run's own callbacks render. runGeneration_
 * ties those callbacks to their run, and closingAfterDelete_ holds rendering back while a delete
 * is pending.
 */
#include "ui/PersonalServerWindowController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <cctype>

#include "core/Localization.h"
#include "ui/PersonalServerScreenBuilder.h"
#include "ui/PersonalServerWidgets.h"
#include "ui/QtText.h"

namespace kova {

namespace {

// The leading integer of a text, as a number field reads it ("2000x" is 2000, "x" is 0);
// far too large stays far too large.
long leadingInteger(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // At most one sign is taken: "-12" gives -12, while "--12" stops at the second sign and gives
    // 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Capping after each digit keeps the next multiplication small: at most 10,000,000 * 10 +
        // 9, which fits even a 32-bit long.
        value = std::min(value * 10 + (text[i] - '0'), 10'000'000L);
    }
    return negative ? -value : value;
}

}  // namespace

PersonalServerWindowController::PersonalServerWindowController(PersonalServerControls& agent,
                                                               PersonalServerWindowHost& host,
                                                               MainQueue& queue,
                                                               AlertPresenter& alerts,
                                                               QWidget* parent)
    : QWidget(parent, Qt::Window), agent_(agent), host_(host), queue_(queue), alerts_(alerts) {
    setObjectName(QStringLiteral("personalServerWindow"));
    setWindowTitle(qs(L("Personal Server")));
    // Closing hides the window and keeps the object, so showWindow() can bring it back.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Registered before the refresh below, so a change that refresh reports reaches
    // agentChanged().
    observer_ = agent_.addChangeObserver(guarded([this] { agentChanged(); }));
    render();
    agent_.refreshStatus();
}

PersonalServerWindowController::~PersonalServerWindowController() {
    // The observer calls into this window, so it must be gone from the agent before the window is.
    agent_.removeChangeObserver(observer_);
}

QWidget* PersonalServerWindowController::content() const {
    return content_.data();
}

PersonalServerScreen PersonalServerWindowController::derivedState() const {
    // Worked out afresh on each call and not stored, so run_, the agent and the host need no
    // separate copy of the screen kept in step.
    return kova::derivedState(run_, agent_, host_.connectionState());
}

// ---- Window and agent hooks ----

void PersonalServerWindowController::showWindow() {
    // A window closed earlier (after a delete, say) shows what is true now.
    if (!isVisible()) render();
    // Centred on the first showing; after that the window stays where the user left it.
    if (!placed_) {
        placed_ = true;
        if (QScreen* screen = QApplication::primaryScreen()) {
            QRect frame(QPoint(), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    show();
    raise();
    activateWindow();
    agent_.refreshStatus();
}

bool PersonalServerWindowController::event(QEvent* event) {
    // Coming back to the window asks the agent for its status, as things may have changed
    // meanwhile.
    if (event->type() == QEvent::WindowActivate) windowDidBecomeKey();
    return QWidget::event(event);
}

void PersonalServerWindowController::windowDidBecomeKey() {
    agent_.refreshStatus();
}

void PersonalServerWindowController::agentChanged() {
    // A run started here renders from its own reports.
    if (run_.setupRunning) return;
    render();
}

void PersonalServerWindowController::keyPressEvent(QKeyEvent* event) {
    // Return answers the screen's default button, as in a dialog.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && content_) {
        // The first enabled default button on the current screen is clicked. The click may render
        // and replace content_, so the loop is left at once. With no such button, the key goes on
        // to QWidget.
        for (QPushButton* button : content_->findChildren<QPushButton*>()) {
            if (button->isDefault() && button->isEnabled()) {
                button->click();
                return;
            }
        }
    }
    QWidget::keyPressEvent(event);
}

// ---- Rendering ----

void PersonalServerWindowController::render() {
    // Between a confirmed delete and its answer the last screen stays up, even if the agent
    // reports changes on the way.
    if (closingAfterDelete_) return;
    ++renderCount_;
    auto* view = new PSFlippedView(this);
    // These pointers belong to the screen being replaced. They are cleared before the builder
    // runs, so a screen without a name field leaves nameField_ null for the tests here and in
    // setUpTapped().
    nameField_ = nullptr;
    pendingFooterLeft_ = nullptr;
    pendingFooterRight_ = nullptr;
    pendingFooterRightExtra_ = nullptr;
    hidesFooterLeft_ = false;
    const PersonalServerScreen screen = derivedState();
    const int height = PersonalServerScreenBuilder(*this, *view).build(screen);

    // The old screen may hold the button whose click led here: it goes once that is over.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = view;
    view->setGeometry(0, 0, kWidth, height);
    view->show();
    // Changing the fixed size may shift the window, so its place is noted first and restored
    // below.
    const QPoint top = geometry().topLeft();
    setFixedSize(kWidth, height);
    // geometry() excludes the window frame, while move() places the frame, so the difference is
    // taken off. With the content at (100, 130) and the frame at (100, 100), the offset is (0, 30)
    // and the window moves to (100, 100). Before the first showing there is no place to keep.
    if (placed_) move(top - (geometry().topLeft() - pos()));

    if (screen == PersonalServerScreen::Setup && nameField_) {
        nameField_->setFocus();
        // With the whole name selected, typing replaces it.
        nameField_->selectAll();
    }
}

// ---- Setup runs ----

void PersonalServerWindowController::beginRun(
    int stage, const std::string& label,
    void (PersonalServerControls::*begin)(PersonalServerControls::SetupProgress,
                                          PersonalServerControls::SetupCompletion)) {
    // The full setup and the reachability retry share this bookkeeping and differ in the agent
    // method passed as `begin`. A fresh record clears an earlier run's result, and it is filled in
    // before the agent is called, so a report that comes at once finds the run marked as running.
    run_ = PersonalServerSetupRun{};
    run_.setupRunning = true;
    run_.setupStage = stage;
    run_.setupLabel = label;
    // Each callback keeps the number of its run. Dismissing run 4 raises the counter to 5, so
    // whatever run 4 still reports no longer matches and is dropped.
    const std::uint64_t generation = ++runGeneration_;
    render();
    (agent_.*begin)(
        guarded([this, generation](int reported, const std::string& text) {
            // Progress that arrives after the run has completed is ignored too, so it cannot
            // overwrite the result.
            if (generation != runGeneration_ || !run_.setupRunning) return;
            run_.setupStage = reported;
            run_.setupLabel = text;
            render();
        }),
        guarded([this, generation](bool ok, int failedStage, std::optional<std::string> message) {
            if (generation != runGeneration_) return;
            run_.setupRunning = false;
            if (ok) {
                run_.setupSucceeded = true;
                // Success puts the stage on the last one before kSetupStageFinished, whatever was
                // reported last.
                run_.setupStage = kSetupStageFinished - 1;
            } else {
                run_.setupFailed = true;
                run_.setupStage = failedStage;
                run_.setupError = message.value_or("");
            }
            render();
        }));
}

void PersonalServerWindowController::setUpTapped() {
    // The name must be read before beginRun(), whose render clears nameField_ and replaces the
    // field.
    if (nameField_) agent_.setServerName(nameField_->text().toStdString());
    beginRun(0, labelForSetupStage(0), &PersonalServerControls::setUpWithProgress);
}

void PersonalServerWindowController::retryReachabilityTapped() {
    beginRun(1, L("Asking your router…"), &PersonalServerControls::retryReachabilityWithProgress);
}

void PersonalServerWindowController::dismissSetupTapped() {
    // The empty record lets agentChanged() render again, and the raised counter cuts off reports
    // from a run that is still going.
    run_ = PersonalServerSetupRun{};
    ++runGeneration_;
    agent_.refreshStatus();
    render();
}

void PersonalServerWindowController::cancelSetupTapped() {
    // The agent's run goes on; the busy screen shows it until it ends.
    dismissSetupTapped();
}

// ---- Server actions ----

void PersonalServerWindowController::startTapped() {
    // The result is not used here; the window redraws when the agent notifies its observer.
    agent_.startWithCompletion([](bool, std::optional<std::string>) {});
}

void PersonalServerWindowController::stopTapped() {
    agent_.stopWithCompletion([](bool) {});
}

void PersonalServerWindowController::removeTapped() {
    AlertSpec alert;
    alert.title = L("Delete your personal server?");
    alert.text =
        L("This stops sharing and deletes it from your server list. People you invited will no "
          "longer see it. You can set it up again anytime.");
    alert.buttons = {L("Delete"), L("Cancel")};
    alert.style = AlertStyle::Critical;
    alert.symbol = "trash";
    // Button 0 is the first in the list, Delete. Any other answer leaves the server alone.
    if (alerts_.runModalInFront(alert).button != 0) return;
    // Set before the call, as the answer could come during it. The callback clears it first, or
    // the render after a failed delete would be refused.
    closingAfterDelete_ = true;
    agent_.removeWithCompletion(guarded([this](bool ok) {
        closingAfterDelete_ = false;
        if (ok) {
            close();
        } else {
            render();
        }
    }));
}

void PersonalServerWindowController::renameTapped() {
    AlertSpec alert;
    alert.title = L("Name your personal server");
    alert.text = L("This is the name the people you invite will see in their server list.");
    alert.textFieldInitial = agent_.serverName();
    alert.textFieldPlaceholder = agent_.defaultServerName();
    alert.buttons = {L("Save"), L("Cancel")};
    alert.style = AlertStyle::Informational;
    const AlertResponse response = alerts_.runModalInFront(alert);
    if (response.button == 0) agent_.setServerName(response.fieldText);
}

void PersonalServerWindowController::changePortTapped() {
    AlertSpec alert;
    alert.title = L("Use a different port");
    alert.text =
        L("Pick a port your router isn’t already using for something else. You’ll forward this "
          "one instead.");
    alert.textFieldInitial = format("%ld", agent_.port());
    alert.buttons = {L("Save"), L("Cancel")};
    alert.style = AlertStyle::Informational;
    const AlertResponse response = alerts_.runModalInFront(alert);
    if (response.button != 0) return;
    // "8080x" gives 8080. An empty field gives 0 and a huge number gives 10,000,000, and the range
    // check below refuses both.
    const long port = leadingInteger(response.fieldText);
    if (port < 1024 || port > 65535) {
        AlertSpec refused;
        refused.title = L("That port can’t be used");
        refused.text = L("Pick a number between 1024 and 65535.");
        refused.buttons = {L("OK")};
        alerts_.runModalInFront(refused);
        return;
    }
    // The same port again changes nothing, so no new check is started.
    if (port == agent_.port()) return;
    // The agent must have the new port before the retry begins, since the retry passes no port
    // itself.
    agent_.setPreferredPort(port);
    retryReachabilityTapped();
}

void PersonalServerWindowController::lanAccessChosen(LanAccessMode mode) {
    // Choosing the mode already in force neither asks nor calls the agent.
    if (mode == agent_.lanAccess()) return;
    // Opening the whole home network needs a confirmation; other modes go straight to the agent.
    if (mode == LanAccessMode::All) {
        AlertSpec confirm;
        confirm.title = L("Let everyone you invite into your home network?");
        confirm.text =
            L("They will be able to reach your printers, file shares, your router’s settings "
              "page and other devices at home.");
        confirm.buttons = {L("Allow"), L("Cancel")};
        if (alerts_.runModalInFront(confirm).button != 0) {
            // The radio buttons go back to the stored mode.
            render();
            return;
        }
    }
    agent_.setLANAccess(
        mode, guarded([this](bool ok) {
            if (ok) return;
            AlertSpec failed;
            failed.title = L("Couldn’t change home network access");
            failed.text = L(
                "The background service didn’t respond. Try again, or stop and start your server.");
            failed.buttons = {L("OK")};
            alerts_.runModalInFront(failed);
        }));
}

// ---- The controller's side: VPN, web pages ----

void PersonalServerWindowController::disconnectVPNTapped() {
    host_.disconnect();
    // The screen depends on the host's connection state, but the observer registered here is the
    // agent's. A render of its own, after a short wait, lets the screen pick up the disconnect.
    queue_.postAfter(kRenderAfterDisconnect, guarded([this] { render(); }));
}

void PersonalServerWindowController::inviteTapped() {
    const std::optional<std::string> token = host_.authToken();
    // Without a sign-in token there is nothing to exchange for a web token, so the page opens
    // without one. A failed exchange that yields no web token ends the same way in
    // openPeoplePage().
    if (!token || token->empty()) {
        openPeoplePage(std::nullopt);
        return;
    }
    host_.requestWebTokenWithToken(
        *token, guarded([this](std::optional<std::string> webToken) { openPeoplePage(webToken); }));
}

void PersonalServerWindowController::openPeoplePage(const std::optional<std::string>& webToken) {
    const std::string site = host_.siteURL();
    if (webToken && !webToken->empty()) {
        // Whatever the backend sent stays one query value.
        const std::string encoded =
            QUrl::toPercentEncoding(QString::fromStdString(*webToken)).toStdString();
        // The query must come before the fragment. A token such as "a&b#c" goes out as
        // "a%26b%23c"; left as it was, it would end the value at "&" and start the fragment at
        // "#".
        host_.openURL(site + "/my-servers.php?t=" + encoded + "#people");
    } else {
        host_.openURL(site + "/my-servers.php#people");
    }
}

void PersonalServerWindowController::portForwardingHelpTapped() {
    host_.openURL(host_.siteURL() + "/faq.php#port-forwarding");
}

// Link targets starting a port change are handled in the window and return true. Other links are
// passed to the host to open, and the result is false.
bool PersonalServerWindowController::textViewClickedOnLink(const std::string& link) {
    if (link == "kova:port") {
        changePortTapped();
        return true;
    }
    host_.openURL(link);
    return false;
}

void PersonalServerWindowController::closeTapped() {
    // This hides the window without touching run_ or the agent, so a setup under way carries on
    // and the next showWindow() renders its current state.
    close();
}

}  // namespace kova
