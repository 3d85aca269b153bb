#include "ui/AppDelegateActions.h"

namespace kova {

void AppDelegateActions::showSettings() {
    app_.appendLog("The settings window is not available in this build");
}

PersonalServerStatus AppDelegateActions::personalServerStatus() const {
    PersonalServerStatus status;
    const PersonalServerControls* server = hooks_.personalServer;
    if (!server) return status;
    const std::int64_t state = server->hostState();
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
    app_.appendLog("The personal server window is not available in this build");
}

}  // namespace kova
