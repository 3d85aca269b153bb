// The VPN helper's contract, shared by the application (caller) and the helper
// service (implementer): the four operations of KOVAHelperProtocol, the state
// report of KOVAAppCallbackProtocol, and their wire form. Wire arguments are
// decoded and checked here, once, before either side sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/Json.h"
#include "ipc/IpcServer.h"
#include "ipc/Message.h"

namespace kova {

// Operation names on the wire.
inline constexpr const char* kOpConnectWithConfig = "connectWithConfig";
inline constexpr const char* kOpDisconnect = "disconnect";
inline constexpr const char* kOpGetStatus = "getStatus";
inline constexpr const char* kOpGetVersion = "getVersion";
inline constexpr const char* kOpVpnStateDidChange = "vpnStateDidChange";

// Socket file of the helper inside the run folder.
inline constexpr const char* kHelperSocketName = "helper.sock";

// Upper bound on the route list, far above any real split-tunnel list.
inline constexpr std::size_t kMaxRouteCIDRs = 100000;

struct HelperConnectRequest {
    std::string config;
    std::optional<std::string> username;
    std::optional<std::string> password;
    int splitMode = 0;  // 0 off, 1 bypass listed, 2 only listed
    std::vector<std::string> routeCIDRs;
};

struct HelperConnectReply {
    bool ok = false;
    std::optional<std::string> message;
    // The helper turned the configuration down on its own rules (its option filter, the
    // routes, missing credentials): sending it again gets the same answer, so it is
    // never retried. On the wire only when set; older helpers never set it.
    bool refused = false;
};
using ConnectReplyHandler = std::function<void(HelperConnectReply reply)>;

struct HelperStatusReply {
    std::string status;
    Json info = Json::object();  // "bytesReceived", "bytesSent": unsigned 64-bit
};

struct HelperStateReport {
    int state = 0;  // 0/3 down, 1 connecting, 2 up; others ignored by the app
    Json info = Json::object();
};

inline constexpr std::string_view kHelperProtocolErrorDomain = "KOVAHelperProtocolErrorDomain";

Json encodeConnectRequest(const HelperConnectRequest& request);
[[nodiscard]] Result<HelperConnectRequest> decodeConnectRequest(const Json& arguments);
Json encodeConnectReply(const HelperConnectReply& reply);
[[nodiscard]] Result<HelperConnectReply> decodeConnectReply(const Json& values);
Json encodeDisconnectReply(bool ok);
[[nodiscard]] Result<bool> decodeDisconnectReply(const Json& values);
Json encodeStatusReply(const HelperStatusReply& reply);
[[nodiscard]] Result<HelperStatusReply> decodeStatusReply(const Json& values);
Json encodeVersionReply(const std::string& version);
[[nodiscard]] Result<std::string> decodeVersionReply(const Json& values);
Json encodeStateReport(const HelperStateReport& report);
[[nodiscard]] Result<HelperStateReport> decodeStateReport(const Json& arguments);

// The helper service's operations. Each reply is called exactly once, from any thread.
class KOVAHelperProtocol {
  public:
    virtual ~KOVAHelperProtocol() = default;
    virtual void connectWithConfig(const std::string& config,
                                   const std::optional<std::string>& username,
                                   const std::optional<std::string>& password, int splitMode,
                                   const std::vector<std::string>& routeCIDRs,
                                   ConnectReplyHandler withReply) = 0;
    virtual void disconnect(std::function<void(bool ok)> withReply) = 0;
    virtual void getStatus(std::function<void(std::string status, Json info)> withReply) = 0;
    virtual void getVersion(std::function<void(std::string version)> withReply) = 0;
};

// What the application exports to the helper.
class KOVAAppCallbackProtocol {
  public:
    virtual ~KOVAAppCallbackProtocol() = default;
    virtual void vpnStateDidChange(int state, const Json& info) = 0;
};

// Service side: decodes `request` and calls `service`, replying on `connection`.
// An unknown operation or undecodable arguments close the connection; the
// returned error says why (for the log line).
[[nodiscard]] std::optional<Error> dispatchHelperRequest(
    KOVAHelperProtocol& service, const std::shared_ptr<ipc::ServerConnection>& connection,
    const ipc::Request& request);

// Service side: the application's callback, reached by pushing on its connection.
class HelperCallbackProxy final : public KOVAAppCallbackProtocol {
  public:
    explicit HelperCallbackProxy(std::shared_ptr<ipc::ServerConnection> connection)
        : connection_(std::move(connection)) {}
    void vpnStateDidChange(int state, const Json& info) override;

  private:
    std::shared_ptr<ipc::ServerConnection> connection_;
};

}  // namespace kova
