// Connecting with an imported profile. It does the least that keeps the controller
// whole until profile import defines it fully.
#include "app/AppDelegate.h"
#include "core/Localization.h"

namespace kova {

void AppDelegate::connectWithImported() {
    if (auto server = effectiveServer()) {
        connectToServer(*server);
        return;
    }
    appendLog(L("No servers available"));
    lastConnectionFailed = true;
    transitionToState(ConnectionState::Disconnected, L("No servers available"));
}

}  // namespace kova
