/*
 * Turns the controller's saved state into JSON text and reads it back from disk, filling most
 * absent keys with defaults so that a partial file still loads.
 */
#include "daemon/SavedState.h"

#include <cstdio>

#include "core/Files.h"
#include "core/Json.h"

namespace kova::daemon {

std::optional<std::string> savedStateText(const SavedState& state) {
    Json object = Json::object();
    object["configured"] = state.configured;
    // Written as 0 or 1, not as a boolean, because readSavedState reads this key through
    // jsonInteger; change both sides together.
    object["shouldRun"] = state.shouldRun ? 1 : 0;
    object["port"] = state.port;
    object["lanAccess"] = state.lanAccess.value_or(1);
    object["ownerCN"] = state.ownerCN;
    return serializeJson(object, 2);
}

std::optional<SavedState> readSavedState(const std::string& path) {
    const auto text = readFile(path);
    if (!text) return std::nullopt;
    const auto parsed = parseJson(*text, JsonLimits{64 * 1024, 4});
    if (!parsed || !parsed->is_object()) {
        std::rename(path.c_str(), (path + ".corrupt").c_str());
        return std::nullopt;
    }
    SavedState state;
    state.configured = jsonBool(*parsed, "configured").value_or(false);
    state.shouldRun = jsonInteger(*parsed, "shouldRun").value_or(0) != 0;
    state.port = jsonInteger(*parsed, "port").value_or(0);
    // Left without a default, so restoreAtLaunch can tell a missing key from a stored mode and
    // keep its own.
    state.lanAccess = jsonInteger(*parsed, "lanAccess");
    state.ownerCN = jsonString(*parsed, "ownerCN").value_or("");
    return state;
}

}  // namespace kova::daemon
