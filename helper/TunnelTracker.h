// What the helper reports about one OpenVPN run, worked out from what the run
// says: code 1 when it starts, code 2 with "routes" and "endpoint" once it is
// connected, and exactly one down report: code 0 after the user's disconnect,
// code 3 with "error" when the run failed, and code 3 without one when a
// connected tunnel broke (the application then says "Connection lost"). A run that was connected
// and starts reconnecting is over: the application decides about new attempts,
// so OpenVPN is stopped instead of being left to retry on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "helper/ManagementProtocol.h"
#include "ipc/HelperProtocol.h"

namespace kova::helper {

inline constexpr int kStateDown = 0;
inline constexpr int kStateConnecting = 1;
inline constexpr int kStateUp = 2;
inline constexpr int kStateFailed = 3;

class TunnelTracker {
  public:
    struct Step {
        std::vector<HelperStateReport> reports;
        bool stopOpenVpn = false;
    };

    explicit TunnelTracker(std::string routesText) : routesText_(std::move(routesText)) {}

    [[nodiscard]] Step started();
    [[nodiscard]] Step onEvent(const MgmtEvent& event);
    [[nodiscard]] Step disconnectRequested();
    // OpenVPN exited with `description` of how (e.g. "exit status 1").
    [[nodiscard]] Step openVpnExited(const std::string& description);
    // The run cannot go on for a reason of the service's own (e.g. a password prompt).
    [[nodiscard]] Step failed(const std::string& error);

    bool connected() const { return connected_ && !down_; }
    bool finished() const { return down_; }
    std::uint64_t bytesReceived() const { return bytesReceived_; }
    std::uint64_t bytesSent() const { return bytesSent_; }
    const std::string& endpoint() const { return endpoint_; }
    // What OpenVPN last gave as the reason for failing or reconnecting.
    const std::string& lastError() const { return lastError_; }
    // Options the server pushed (for DNS), once connected.
    const std::vector<std::string>& pushed() const { return pushed_; }

  private:
    Step goDown(int code, const std::optional<std::string>& error);

    std::string routesText_;
    bool connected_ = false;
    bool down_ = false;
    bool userDisconnect_ = false;
    std::string lastError_;
    std::string endpoint_;
    std::uint64_t bytesReceived_ = 0;
    std::uint64_t bytesSent_ = 0;
    std::vector<std::string> pushed_;
};

}  // namespace kova::helper
