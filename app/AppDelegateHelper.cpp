// The controller's VPN helper installation and readiness: version check with
// retries, first install, reinstall for a version difference, repair of a helper
// that does not answer, and the two outcomes (ready or unavailable).
// Main queue only; helper completions hop back to it before touching state.
#include <chrono>

#include "app/AppDelegate.h"
#include "core/Localization.h"

namespace kova {

namespace {
constexpr auto kVerifyRetryDelay = std::chrono::seconds(1);
// Counts the repeats after the first check: 5, 4, 3, 2, 1, 0 makes six checks with five one-second
// waits, and onFailure runs after the sixth goes unanswered.
constexpr int kVerifyRetries = 5;

std::string describe(const std::optional<Error>& error) {
    return error ? error->message : L("Unknown error");
}

AlertSpec makeAlert(std::string title, std::string text, std::vector<std::string> buttons,
                    AlertStyle style) {
    AlertSpec alert;
    alert.title = std::move(title);
    alert.text = std::move(text);
    alert.buttons = std::move(buttons);
    alert.style = style;
    return alert;
}
}  // namespace

// Chooses between three paths: no client means unavailable, no installed file means a first
// install, and an installed file is asked for its version. Only this last path leads to the repair
// offer.
void AppDelegate::checkAndInstallHelper() {
    appendLog(L("Checking helper installation..."));
    HelperClient* helper = helperClient();
    if (!helper) {
        continueWithHelperUnavailable();
        return;
    }
    if (helper->isHelperInstalled()) {
        appendLog(L("Helper file found, checking version..."));
        verifyHelperReadyWithRetries(kVerifyRetries, [this] { repairUnresponsiveHelper(); });
    } else {
        appendLog(L("Helper not installed, requesting installation..."));
        installHelper();
    }
}

// Asks for the version and acts on three results: an acceptable version makes the helper ready, a
// different one leads to a reinstall, and no version counts as no answer and is tried again.
// onFailure runs only for the last case or a missing client, not when the user declines the
// reinstall.
void AppDelegate::verifyHelperReadyWithRetries(int retries, std::function<void()> onFailure) {
    HelperClient* helper = helperClient();
    if (!helper) {
        if (onFailure) onFailure();
        return;
    }
    // Taken beforehand so that the completion, on whatever thread it runs, only posts to the
    // queue. Controller state is read and changed inside the posted block.
    MainQueue& q = queue();
    helper->checkHelperVersionWithCompletion(
        [this, &q, retries, onFailure](bool needsInstall, std::optional<std::string> version) {
            q.post([this, retries, onFailure, needsInstall, version] {
                if (version && (!needsInstall || helperReinstallTried)) {
                    // A helper that still differs after one reinstall is accepted.
                    appendLog(format(L("Helper version OK: %s").c_str(), version->c_str()));
                    helperBecameReady();
                } else if (version) {
                    // Set before asking, so it also holds if the user cancels or the install
                    // fails. Any later check in this run then accepts the differing version
                    // instead of prompting again.
                    helperReinstallTried = true;
                    appendLog(
                        format(L("Helper version differs (installed: %s), reinstalling").c_str(),
                               version->c_str()));
                    installHelper();
                } else if (retries <= 0) {
                    if (onFailure) onFailure();
                } else {
                    appendLog(L("Helper not responding yet, retrying..."));
                    queue().postAfter(kVerifyRetryDelay, [this, retries, onFailure] {
                        verifyHelperReadyWithRetries(retries - 1, onFailure);
                    });
                }
            });
        });
}

// Used both for a first install and for a version difference. The helper client is used here
// without a null check, so callers must have found one first.
void AppDelegate::installHelper() {
    const AlertResponse answer = alerts().runModalInFront(
        makeAlert(L("Helper Required"),
                  L("KOVA needs to install a helper component to manage VPN connections. You will "
                    "be asked for your administrator password."),
                  {L("Install"), L("Cancel")}, AlertStyle::Informational));
    // Buttons are counted from 0 in the order given, so 0 is Install and any other answer is taken
    // as a refusal. Reordering the buttons would turn the test around.
    if (answer.button != 0) {
        appendLog(L("Helper installation cancelled"));
        continueWithHelperUnavailable();
        return;
    }
    appendLog(L("Installing helper..."));
    MainQueue& q = queue();
    helperClient()->installHelperWithCompletion([this, &q](bool ok, std::optional<Error> error) {
        q.post([this, ok, error] {
            if (ok) {
                appendLog(L("Helper installed successfully"));
                // A successful install is trusted as it is: the version is not asked for again, so
                // a helper that still differs does not cause another install.
                helperBecameReady();
                showMainWindow();
                return;
            }
            appendLog(format(L("Helper installation failed: %s").c_str(), describe(error).c_str()));
            alerts().runModalInFront(makeAlert(L("Helper Installation Failed"), describe(error), {},
                                               AlertStyle::Critical));
            continueWithHelperUnavailable();
        });
    });
}

// Runs the same install call as a first installation, but with its own wording and a version check
// afterwards, since here the file was present and only the answer was missing.
void AppDelegate::repairUnresponsiveHelper() {
    appendLog(L("Helper not responding after retries — offering repair"));
    const AlertResponse answer = alerts().runModalInFront(
        makeAlert(L("VPN Service Not Running"),
                  L("The KOVA background service is installed but is not responding. KOVA can "
                    "re-register it now — you will be asked for your administrator password."),
                  {L("Repair"), L("Later")}, AlertStyle::Warning));
    if (answer.button != 0) {
        appendLog(L("Helper repair postponed"));
        continueWithHelperUnavailable();
        return;
    }
    appendLog(L("Repairing helper..."));
    MainQueue& q = queue();
    helperClient()->installHelperWithCompletion([this, &q](bool ok, std::optional<Error> error) {
        q.post([this, ok, error] {
            if (!ok) {
                appendLog(format(L("Helper repair failed: %s").c_str(), describe(error).c_str()));
                showRepairFailedAlert();
                continueWithHelperUnavailable();
                return;
            }
            appendLog(L("Helper re-registered, verifying..."));
            // The failure handler passed here ends in the unavailable state instead of offering
            // repair again, so a helper that stays silent cannot cause an endless round of
            // prompts.
            verifyHelperReadyWithRetries(kVerifyRetries, [this] {
                appendLog(L("Helper still not responding after repair"));
                showRepairFailedAlert();
                continueWithHelperUnavailable();
            });
        });
    });
}

void AppDelegate::showRepairFailedAlert() {
    alerts().runModalInFront(
        makeAlert(L("Repair Failed"),
                  L("The VPN service could not be started. Reinstalling KOVA will fix it."),
                  {L("OK")}, AlertStyle::Critical));
}

// The single way into the ready state. Connect is enabled only if there is something to connect
// with, either a configuration or an identity.
void AppDelegate::helperBecameReady() {
    helperReady = true;
    if (configContent || cachedIdentity) statusMenu().setEnabled(MenuItem::Connect, true);
    // Runs after the leftover tunnel has been dealt with. Auto-connect must wait for this, or the
    // disconnect could end the connection it had just started.
    auto afterCleanup = [this] {
        transitionToState(ConnectionState::Disconnected, std::nullopt);
        autoConnectIfEnabled();
    };
    HelperClient* helper = helperClient();
    if (!helper) {
        afterCleanup();
        return;
    }
    // Clears a tunnel left over from an earlier run before anything new starts.
    MainQueue& q = queue();
    // The outcome of the disconnect is ignored: there may have been no tunnel to end, and start-up
    // goes on either way.
    helper->disconnectWithCompletion([&q, afterCleanup](bool) { q.post(afterCleanup); });
}

// Counterpart of helperBecameReady. It leaves the connection state alone and only marks the helper
// as not ready, disables Connect and tells the user.
void AppDelegate::continueWithHelperUnavailable() {
    helperReady = false;
    statusMenu().setEnabled(MenuItem::Connect, false);
    if (window_) window_->showMessage(L("VPN service is not running"), MessageKind::Red);
}

}  // namespace kova
