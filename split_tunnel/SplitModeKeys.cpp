/*
 * Picks the preference keys and the list name by one comparison with kSplitModeOnly, so a mode's
 * text and its resolved routes are stored under matching keys.
 */
#include "split_tunnel/SplitModeKeys.h"

namespace kova {

const char* textKeyForMode(long long mode) {
    return mode == kSplitModeOnly ? "SplitTunnelTextWhite" : "SplitTunnelText";
}

const char* resolvedKeyForMode(long long mode) {
    return mode == kSplitModeOnly ? "SplitTunnelResolvedWhite" : "SplitTunnelResolved";
}

const char* listParamForMode(long long mode) {
    return mode == kSplitModeOnly ? "white" : "black";
}

long long currentSplitMode(const UserDefaults& defaults) {
    return defaults.integer("SplitTunnelMode", 0);
}

}  // namespace kova
