#include "ui/AppDelegateActions.h"

namespace kova {

void AppDelegateActions::showSettings() {
    if (hooks_.showSettings) {
        hooks_.showSettings();
        return;
    }
    app_.appendLog("The settings window is not available in this build");
}

void AppDelegateActions::showPersonalServer() {
    app_.appendLog("The personal server window is not available in this build");
}

}  // namespace kova
