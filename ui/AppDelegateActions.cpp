#include "ui/AppDelegateActions.h"

namespace kova {

void AppDelegateActions::loadProfileFromFile() {
    app_.appendLog("Profile import is not available in this build");
}

void AppDelegateActions::confirmAndImportURL(const std::string& path) {
    app_.appendLog("Profile import is not available in this build: " + path);
}

void AppDelegateActions::showSettings() {
    app_.appendLog("The settings window is not available in this build");
}

void AppDelegateActions::showPersonalServer() {
    app_.appendLog("The personal server window is not available in this build");
}

}  // namespace kova
