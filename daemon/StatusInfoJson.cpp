/*
 * Builds the status object that both state pushes and status replies carry, key by key from the
 * controller's info.
 */
#include "daemon/StatusInfoJson.h"

namespace kova::daemon {

Json statusInfoJson(const StatusInfo& info) {
    Json out = Json::object();
    out["state"] = info.state;
    out["configured"] = info.configured;
    out["portForward"] = info.portForward.empty() ? "unknown" : info.portForward;
    out["port"] = info.port;
    out["lanAccess"] = info.lanAccess;
    if (info.pid) out["pid"] = static_cast<std::int64_t>(*info.pid);
    if (info.clients) out["clients"] = static_cast<std::int64_t>(*info.clients);
    // An empty error text counts as no error, so the key is left out.
    if (info.lastError && !info.lastError->empty()) out["lastError"] = *info.lastError;
    return out;
}

}  // namespace kova::daemon
