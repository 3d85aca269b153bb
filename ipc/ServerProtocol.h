// The personal-server daemon's contract, shared by the application (caller) and
// net.kova.server (implementer): the seven operations of KOVAServerProtocol, the
// state push of KOVAServerCallbackProtocol, and their wire form. Every argument
// is decoded and checked here, once, before either side sees it; the daemon takes
// each request as untrusted input even from an admitted peer.
//
// Wire form (arguments of a request, values of its reply):
//   configureWithServerBinary {"serverBinary":s,"config":s,"pki":{"ca","cert","key","dh","taKey"},
//                              "port":i} -> {"ok":b,"portForwardOpen":b,"error":s|null}
//   deconfigure               {} -> {"ok":b}
//   startServer               {} -> {"ok":b,"error":s|null}
//   stopServer                {} -> {"ok":b}
//   setLANAccess              {"mode":i,"ownerCN":s} -> {"ok":b}
//   getHostStatus             {} -> {"state":i,"info":{...}}
//   getVersion                {} -> {"version":s}
//   push hostStateDidChange   {"state":i,"info":{...}}
// PKI entries that are absent read as empty (an empty entry leaves the daemon's
// earlier key file in place); keys other than the five are refused.
//
// Status info is a JSON object with the keys "state", "configured", "portForward",
// "port", "lanAccess" and, when present, "pid", "clients", "lastError". Object keys
// travel unordered: the JSON value sorts them, so a reader wanting the table's order
// takes the keys in kStatusInfoKeyOrder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Error.h"
#include "core/Json.h"
#include "ipc/Message.h"
#include "ipc/ServerConnection.h"

namespace kova {

// Operation names on the wire.
inline constexpr const char* kServerOpConfigure = "configureWithServerBinary";
inline constexpr const char* kServerOpDeconfigure = "deconfigure";
inline constexpr const char* kServerOpStartServer = "startServer";
inline constexpr const char* kServerOpStopServer = "stopServer";
inline constexpr const char* kServerOpSetLANAccess = "setLANAccess";
inline constexpr const char* kServerOpGetHostStatus = "getHostStatus";
inline constexpr const char* kServerOpGetVersion = "getVersion";
inline constexpr const char* kServerOpHostStateDidChange = "hostStateDidChange";

// Socket file of the daemon inside the run folder.
inline constexpr const char* kServerSocketName = "server.sock";

// Bounds on what a request may carry, far above any real value.
inline constexpr std::size_t kMaxServerConfigBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPKIEntryBytes = 64 * 1024;
inline constexpr std::size_t kMaxServerBinaryPathBytes = 4096;
inline constexpr std::size_t kMaxOwnerCNBytes = 1024;

inline constexpr std::string_view kServerProtocolErrorDomain = "KOVAServerProtocolErrorDomain";

// The order in which the daemon builds the status info.
inline constexpr std::array<const char*, 8> kStatusInfoKeyOrder = {
    "state", "configured", "portForward", "port", "lanAccess", "pid", "clients", "lastError"};

// The keys the application sends for the server; empty means "not sent".
struct ServerPKIEntries {
    std::string ca;
    std::string cert;
    std::string key;
    std::string dh;
    std::string taKey;
    friend bool operator==(const ServerPKIEntries&, const ServerPKIEntries&) = default;
};

struct ServerConfigureRequest {
    std::string serverBinary;
    std::string config;
    ServerPKIEntries pki;
    int port = 0;  // 1-65535
    friend bool operator==(const ServerConfigureRequest&, const ServerConfigureRequest&) = default;
};

struct ServerConfigureReply {
    bool ok = false;
    bool portForwardOpen = false;
    std::optional<std::string> error;  // only when ok is false
    friend bool operator==(const ServerConfigureReply&, const ServerConfigureReply&) = default;
};

struct ServerStartReply {
    bool ok = false;
    std::optional<std::string> error;  // only when ok is false
    friend bool operator==(const ServerStartReply&, const ServerStartReply&) = default;
};

struct ServerLANAccessRequest {
    // As sent: a mode outside 0-2 is the controller's to map (to "owner").
    std::int64_t mode = 1;
    std::string ownerCN;  // empty: keep the current owner
    friend bool operator==(const ServerLANAccessRequest&, const ServerLANAccessRequest&) = default;
};

// A getHostStatus reply and a hostStateDidChange push carry the same two values.
struct HostStatus {
    std::int64_t state = 0;
    Json info = Json::object();
    friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

Json encodeConfigureRequest(const ServerConfigureRequest& request);
[[nodiscard]] Result<ServerConfigureRequest> decodeConfigureRequest(const Json& arguments);
Json encodeConfigureReply(const ServerConfigureReply& reply);
[[nodiscard]] Result<ServerConfigureReply> decodeConfigureReply(const Json& values);
Json encodeStartReply(const ServerStartReply& reply);
[[nodiscard]] Result<ServerStartReply> decodeStartReply(const Json& values);
// deconfigure, stopServer and setLANAccess answer {"ok":b}.
Json encodeOkReply(bool ok);
[[nodiscard]] Result<bool> decodeOkReply(const Json& values);
Json encodeLANAccessRequest(const ServerLANAccessRequest& request);
[[nodiscard]] Result<ServerLANAccessRequest> decodeLANAccessRequest(const Json& arguments);
// Operations without arguments take an empty object; anything in it is refused.
[[nodiscard]] std::optional<Error> checkNoArguments(const Json& arguments);
// getHostStatus's reply and the hostStateDidChange push.
Json encodeHostStatus(const HostStatus& status);
[[nodiscard]] Result<HostStatus> decodeHostStatus(const Json& values);
Json encodeServerVersionReply(const std::string& version);
[[nodiscard]] Result<std::string> decodeServerVersionReply(const Json& values);

// The daemon's operations. Each reply is called exactly once, from any thread.
class KOVAServerProtocol {
  public:
    virtual ~KOVAServerProtocol() = default;
    virtual void configureWithServerBinary(const ServerConfigureRequest& request,
                                           std::function<void(ServerConfigureReply)> withReply) = 0;
    virtual void deconfigure(std::function<void(bool ok)> withReply) = 0;
    virtual void startServer(std::function<void(ServerStartReply)> withReply) = 0;
    virtual void stopServer(std::function<void(bool ok)> withReply) = 0;
    virtual void setLANAccess(std::int64_t mode, const std::string& ownerCN,
                              std::function<void(bool ok)> withReply) = 0;
    virtual void getHostStatus(std::function<void(HostStatus)> withReply) = 0;
    virtual void getVersion(std::function<void(std::string version)> withReply) = 0;
};

// What the application exports to the daemon.
class KOVAServerCallbackProtocol {
  public:
    virtual ~KOVAServerCallbackProtocol() = default;
    virtual void hostStateDidChange(std::int64_t state, const Json& info) = 0;
};

// Service side: decodes `request` and calls `service`, replying on `connection`.
// An unknown operation or arguments that do not decode close the connection
// without a reply; the returned error says why (for the log line).
[[nodiscard]] std::optional<Error> dispatchServerRequest(
    KOVAServerProtocol& service, const std::shared_ptr<ipc::ServerConnection>& connection,
    const ipc::Request& request);

// Service side: the application's callback, reached by pushing on its connection.
class ServerCallbackProxy final : public KOVAServerCallbackProtocol {
  public:
    explicit ServerCallbackProxy(std::shared_ptr<ipc::ServerConnection> connection)
        : connection_(std::move(connection)) {}
    void hostStateDidChange(std::int64_t state, const Json& info) override;

  private:
    std::shared_ptr<ipc::ServerConnection> connection_;
};

}  // namespace kova
