/*
 * Works out from a run's events what to report and whether to stop OpenVPN, and hands both to the
 * caller as a Step without acting itself. The flags connected_, userDisconnect_ and down_ go from
 * false to true and never back, so an object serves one run. Once down_ is set, further events,
 * requests and the exit give an empty Step.
 */
#include "helper/TunnelTracker.h"

namespace kova::helper {

TunnelTracker::Step TunnelTracker::started() {
    Step step;
    step.reports.push_back({kStateConnecting, Json::object()});
    return step;
}

// The one way to a down report. The first call wins: when a broken tunnel was reported as code 3,
// the exit that follows comes here again and adds nothing.
TunnelTracker::Step TunnelTracker::goDown(int code, const std::optional<std::string>& error) {
    Step step;
    if (down_) return step;
    down_ = true;
    Json info = Json::object();
    if (error) info["error"] = *error;
    step.reports.push_back({code, std::move(info)});
    step.stopOpenVpn = true;
    return step;
}

TunnelTracker::Step TunnelTracker::onEvent(const MgmtEvent& event) {
    Step step;
    if (down_) return step;
    if (const auto* s = std::get_if<MgmtState>(&event)) {
        if (s->name == "CONNECTED") {
            if (connected_) return step;
            connected_ = true;
            endpoint_ = s->remoteAddress;
            Json info = Json::object();
            if (!routesText_.empty()) info["routes"] = routesText_;
            if (!endpoint_.empty()) info["endpoint"] = endpoint_;
            step.reports.push_back({kStateUp, std::move(info)});
        } else if (s->name == "RECONNECTING" || s->name == "EXITING") {
            // The first reason is kept, so a general detail sent on exit does not hide an earlier,
            // more telling one.
            if (lastError_.empty() && !s->detail.empty()) lastError_ = s->detail;
            // Before the tunnel was up OpenVPN moves on to the next connection
            // entry by itself; afterwards a reconnect means the tunnel broke.
            // The application words that as "Connection lost"; the reason stays in lastError().
            if (connected_ && !userDisconnect_) return goDown(kStateFailed, std::nullopt);
        }
    } else if (const auto* b = std::get_if<MgmtByteCount>(&event)) {
        bytesReceived_ = b->received;
        bytesSent_ = b->sent;
    } else if (const auto* log = std::get_if<MgmtLog>(&event)) {
        if (auto reason = authFailureReason(log->text)) {
            // An authentication failure replaces an earlier reason, while the other sources only
            // fill an empty one.
            lastError_ = reason->empty() ? "AUTH_FAILED" : *reason;
        } else if (auto options = pushedOptions(log->text)) {
            pushed_ = std::move(*options);
        }
    } else if (const auto* fatal = std::get_if<MgmtFatal>(&event)) {
        if (lastError_.empty()) lastError_ = fatal->text;
    }
    return step;
}

TunnelTracker::Step TunnelTracker::disconnectRequested() {
    if (down_) return {};
    // No down report yet: code 0 follows from openVpnExited(). The flag also keeps an EXITING
    // event in between from counting as a broken tunnel.
    userDisconnect_ = true;
    Step step;
    step.stopOpenVpn = true;
    return step;
}

TunnelTracker::Step TunnelTracker::openVpnExited(const std::string& description) {
    if (userDisconnect_) return goDown(kStateDown, std::nullopt);
    return goDown(kStateFailed,
                  lastError_.empty() ? "OpenVPN stopped (" + description + ")" : lastError_);
}

TunnelTracker::Step TunnelTracker::failed(const std::string& error) {
    // An earlier reason from OpenVPN is reported in place of `error`.
    if (lastError_.empty()) lastError_ = error;
    return goDown(kStateFailed, lastError_);
}

}  // namespace kova::helper
