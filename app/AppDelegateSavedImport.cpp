// The saved copy of an imported profile ("profile.ovpn" in the application folder):
// whether it exists, restoring it at launch, and removing it. Main queue only.
#include <cstdio>

#include "app/AppDelegate.h"
#include "app/ProfileImport.h"
#include "core/Files.h"
#include "discovery/Kven.h"

namespace kova {

bool AppDelegate::hasSavedImportedProfile() const {
    return fileExists(savedProfilePath());
}

void AppDelegate::loadSavedImportedProfile() {
    Result<std::string> read = readProfileFile(savedProfilePath());
    if (!read || read.value().empty()) {
        updateProfileUIState(ProfileState::None);
        return;
    }
    std::string name = "profile.ovpn";
    if (auto stored = getSetting("profileName"); stored && stored->is_string()) {
        if (auto text = stored->get<std::string>(); !text.empty()) name = std::move(text);
    }
    applyLoadedProfile(kova_decryptProfile(read.value()), name, true);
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
