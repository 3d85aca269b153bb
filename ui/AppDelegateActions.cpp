/*
 * Carries out the window actions that need more than a single forwarded call: the settings hook,
 * the personal server's window and status, and the web token request. The window and the status
 * both work from the one agent set by setPersonalServer, which is not owned here. The window is
 * made on first request and kept until the agent changes.
 */
#include "ui/AppDelegateActions.h"

#include "ui/PersonalServerWindowController.h"

namespace kova {

AppDelegateActions::AppDelegateActions(AppDelegate& app, UrlOpener& urlOpener, Hooks hooks)
    : app_(app), urlOpener_(urlOpener), hooks_(std::move(hooks)) {}

// Defined here because deleting the window through its unique_ptr needs the complete controller
// class, which the header only declares.
AppDelegateActions::~AppDelegateActions() = default;

void AppDelegateActions::showSettings() {
    if (hooks_.showSettings) {
        hooks_.showSettings();
        return;
    }
    app_.appendLog("The settings window is not available in this build");
}

void AppDelegateActions::setPersonalServer(PersonalServerControls* agent) {
    if (agent == personalServer_) return;
    // The window was built on the old agent, so it goes before the pointer changes. Setting the
    // same agent again leaves an open window alone.
    personalServerWindow_.reset();
    personalServer_ = agent;
}

PersonalServerStatus AppDelegateActions::personalServerStatus() const {
    PersonalServerStatus status;
    const PersonalServerControls* server = personalServer_;
    // Without an agent the caller gets a default status.
    if (!server) return status;
    const std::int64_t state = server->hostState();
    // The agent reports a plain number; -1 or anything above Failed would not be a usable
    // HostState and is shown as Failed.
    status.hostState = state >= 0 && state <= toInt(HostState::Failed)
                           ? static_cast<HostState>(state)
                           : HostState::Failed;
    status.busy = server->busy();
    status.busyTitle = server->busyTitle();
    status.stopping = server->stopping();
    status.configured = server->configured();
    status.reachability = server->reachability();
    status.connectedClients = server->connectedClients();
    status.publishedIPv4 = server->publishedIPv4();
    status.lastError = jsonString(server->hostInfo(), "lastError").value_or("");
    return status;
}

void AppDelegateActions::showPersonalServer() {
    if (!personalServer_) {
        app_.appendLog("The personal server window is not available in this build");
        return;
    }
    if (!personalServerWindow_) {
        personalServerWindow_ = std::make_unique<PersonalServerWindowController>(
            *personalServer_, *this, app_.queue(), app_.alerts());
    }
    personalServerWindow_->showWindow();
}

void AppDelegateActions::requestWebTokenWithToken(const std::string& token,
                                                  WebTokenCompletion completion) {
    SessionEndpoints* endpoints = app_.sessionEndpoints();
    if (!endpoints) {
        // Posted instead of called directly, so the completion does not run inside this call.
        app_.queue().post([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    endpoints->requestWebTokenWithToken(
        token, [completion = std::move(completion)](Result<std::string> result) {
            std::optional<std::string> webToken;
            // A failure and an empty token both reach the caller as none; the error itself is not
            // passed on.
            if (result.ok() && !result.value().empty()) webToken = result.value();
            completion(webToken);
        });
}

}  // namespace kova
