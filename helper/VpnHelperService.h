// net.kova.helper's service: the helper protocol over the IPC server, running
// one OpenVPN client at a time. Requests arrive on the IPC thread and are
// handed to the main queue, which owns all tunnel state; state reports are
// pushed to every connected application.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/MainQueue.h"
#include "core/SystemLog.h"
#include "helper/OpenVpnSession.h"
#include "helper/TunnelDns.h"
#include "helper/TunnelTracker.h"
#include "ipc/HelperProtocol.h"
#include "ipc/IpcServer.h"

namespace kova::helper {

// The tunnel device OpenVPN creates for the helper.
inline constexpr const char* kTunnelDevice = "kovatun0";
inline constexpr const char* kHelperLogPrefix = "net.kova.helper: ";

struct HelperSettings {
    std::string openVpnPath;
    std::string privateDir;  // root-owned, mode 0700: configuration, management socket, record
};

// The configuration text handed to OpenVPN for a checked profile: the routing's
// lines, the helper's own options (device, log level, one try per connection
// entry, management channel), then the profile.
[[nodiscard]] std::string composeOpenVpnConfig(const std::string& renderedProfile,
                                               const std::vector<std::string>& leadingLines,
                                               const std::vector<std::string>& trailingLines,
                                               const std::string& managementSocketPath);

class VpnHelperService final : public KOVAHelperProtocol, public ipc::IpcServerHandler {
  public:
    // All references must outlive the service.
    VpnHelperService(MainQueue& queue, SystemLog& log, TunnelDns& dns, HelperSettings settings);
    ~VpnHelperService() override;

    // On the main queue, before serving: stops an OpenVPN an earlier helper left
    // behind and reverts the tunnel's DNS.
    void cleanUpAtStart();
    // On the main queue, before exit: stops OpenVPN and reverts DNS.
    void shutdown();

    void connectWithConfig(const std::string& config, const std::optional<std::string>& username,
                           const std::optional<std::string>& password, int splitMode,
                           const std::vector<std::string>& routeCIDRs,
                           ConnectReplyHandler withReply) override;
    void disconnect(std::function<void(bool)> withReply) override;
    void getStatus(std::function<void(std::string, Json)> withReply) override;
    void getVersion(std::function<void(std::string)> withReply) override;

    void connectionOpened(const std::shared_ptr<ipc::ServerConnection>& connection) override;
    void handleRequest(const std::shared_ptr<ipc::ServerConnection>& connection,
                       const ipc::Request& request) override;
    void connectionClosed(const std::shared_ptr<ipc::ServerConnection>& connection) override;

  private:
    struct Attempt {
        std::optional<std::string> username;
        std::optional<std::string> password;
        int splitMode = 0;
        std::vector<std::string> dnsServers;
        std::vector<std::string> dnsDomains;
    };
    // None when OpenVPN was started, else the failed reply (refused when the
    // configuration itself is turned down).
    std::optional<HelperConnectReply> startTunnel(const std::string& config, Attempt attempt,
                                                  const std::vector<std::string>& routeCIDRs);
    void onEvent(unsigned long generation, const MgmtEvent& event);
    void onExit(unsigned long generation, const std::string& how);
    void apply(const TunnelTracker::Step& step);
    void push(const HelperStateReport& report);
    void endSession();
    void log(const std::string& line);

    MainQueue& queue_;
    SystemLog& log_;
    TunnelDns& dns_;
    HelperSettings settings_;

    // Main queue only.
    unsigned long generation_ = 0;
    std::unique_ptr<OpenVpnSession> session_;
    std::optional<TunnelTracker> tracker_;
    Attempt attempt_;
    bool dnsApplied_ = false;

    std::mutex connectionsMutex_;
    std::vector<std::shared_ptr<ipc::ServerConnection>> connections_;
};

}  // namespace kova::helper
