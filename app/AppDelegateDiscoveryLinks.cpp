// Placeholders for operations of other concerns that server discovery calls. Each
// concern deletes its placeholder here when it defines the operation.
#include "app/AppDelegate.h"

namespace kova {

void AppDelegate::handleSessionExpired() {}

void AppDelegate::updateProfileUIState(ProfileState state) {
    profileState = state;
}

void AppDelegate::switchToProfile(const Json& /*entry*/) {}

}  // namespace kova
