// The saved copy of an imported profile ("profile.ovpn" in the application folder):
// whether it exists, and removing it. Main queue only.
#include <cstdio>

#include "app/AppDelegate.h"
#include "core/Files.h"

namespace kova {

bool AppDelegate::hasSavedImportedProfile() const {
    return fileExists(savedProfilePath());
}

void AppDelegate::deleteSavedImportedProfile() {
    if (hasSavedImportedProfile()) {
        (void)std::remove(savedProfilePath().c_str());  // a copy that cannot go is left
        appendLog("Removed saved imported profile");
    }
    updateSetting("profileName", std::nullopt);
    usingCustomProfile = false;
}

}  // namespace kova
