// The daemon's one hosting object: starts, confirms, supervises and stops the OpenVPN
// server in the server folder, with NAT and home-network access around it, and tells
// its delegate every change of state (0 stopped, 1 starting, 2 running, 3 failed).
//
// Threading: every operation runs on `queue` (the daemon serialises its requests
// there); process exits reported from other threads are moved onto it. Notices from an
// earlier run (a late exit, a pending confirmation) never touch a newer one. The ports
// must outlive the controller, and the queue every server process it launched.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/MainQueue.h"
#include "core/SystemLog.h"
#include "daemon/HomeNetwork.h"
#include "daemon/ServerBinary.h"
#include "daemon/ServerPorts.h"
#include "daemon/SystemCommands.h"
#include "ipc/ServerProtocol.h"
#include "personal_server/upnp/Pauses.h"

namespace kova::daemon {

enum : int { kStopped = 0, kStarting = 1, kRunning = 2, kFailed = 3 };

// The status info pushed to the application, in its key order.
struct StatusInfo {
    int state = kStopped;
    bool configured = false;
    std::string portForward = "unknown";
    int port = 0;
    int lanAccess = kLanOwner;
    std::optional<pid_t> pid;
    std::optional<long> clients;
    std::optional<std::string> lastError;
};

// The keys and certificates the application sends with a configuration, as they
// arrive on the wire.
using ServerPKI = ServerPKIEntries;

struct ConfigureResult {
    bool ok = false;
    bool portForwardOpen = false;
    std::optional<std::string> error;  // set only when ok is false
};

class ServerControllerDelegate {
  public:
    virtual ~ServerControllerDelegate() = default;
    virtual void serverControllerDidChangeState(int state, const StatusInfo& info) = 0;
};

struct ServerControllerPorts {
    MainQueue& queue;
    SystemCommands& commands;
    ServerLauncher& launcher;
    DefaultInterface& defaultInterface;
    PortForwarding& portForwarding;
    KeepAwake& keepAwake;
    ClientCounter& clients;
    upnp::Pauses& pauses;
    SystemLog& log;
};

// The server's management interface: a Unix socket in the server folder, which only
// root can enter, instead of a TCP port every local user could reach.
[[nodiscard]] std::string managementSocketPath(const std::string& serverDir);

class ServerController {
  public:
    // `binaryPolicy` names the one executable a configure may stage (tests name their own).
    ServerController(ServerControllerPorts ports, std::string serverDir,
                     ServerBinaryPolicy binaryPolicy = installedServerBinaryPolicy());
    ~ServerController();
    ServerController(const ServerController&) = delete;
    ServerController& operator=(const ServerController&) = delete;

    // Not owned; nullptr for none.
    void setDelegate(ServerControllerDelegate* delegate) { delegate_ = delegate; }

    // Stops any running server, stages the server executable, the keys and the
    // configuration text in the server folder and maps `port` on the router. An
    // executable other than the installed OpenVPN server, or a configuration the server
    // column of the option table refuses, is refused before anything changes.
    [[nodiscard]] ConfigureResult configureWithServerBinary(const std::string& serverBinary,
                                                            const std::string& config,
                                                            const ServerPKI& pki, int port);
    // Stops the server, removes the router mapping and the whole server folder, and
    // leaves only a "state.plist" that says not configured.
    void deconfigure();
    // Called once at daemon start, before anyone can connect: takes the saved mode,
    // owner and configuration, and starts the server again when it should run.
    void restoreAtLaunch();

    // The failure text, or nothing when the server was launched (its confirmation follows
    // 2.5 s later).
    [[nodiscard]] std::optional<std::string> startServer();
    void stopServer();
    void setLANAccess(int mode, const std::string& ownerCN);

    int state() const { return state_; }
    bool configured() const { return configured_; }
    [[nodiscard]] StatusInfo statusInfo();
    HomeNetwork& homeNetwork() { return home_; }

  private:
    std::string path(const std::string& name) const;
    // The failure text when a file could not be written.
    [[nodiscard]] std::optional<std::string> stageFiles(const std::string& binary,
                                                        const std::string& config,
                                                        const ServerPKI& pki);
    void killStaleServers();
    [[nodiscard]] bool launchServer();
    void confirmRunningAfterDelay();
    void serverExited(unsigned long run, int status);
    void failRun();
    void dropServer();
    void notify();
    void persist();
    void startForwardRenew();
    void stopForwardRenew();

    ServerControllerPorts ports_;
    std::string serverDir_;
    ServerBinaryPolicy binaryPolicy_;
    HomeNetwork home_;
    ServerControllerDelegate* delegate_ = nullptr;
    bool configured_ = false;
    int state_ = kStopped;
    int port_ = 0;
    std::string lastError_;
    std::string portForward_ = "unknown";
    std::optional<std::string> extInterface_;
    std::unique_ptr<ServerProcess> server_;
    bool awake_ = false;
    TaskHandle renewal_;
    // Counts launches; notices carry the run they belong to.
    unsigned long run_ = 0;
    // Lets notices queued for later find out that the controller is gone.
    std::shared_ptr<ServerController*> self_;
};

}  // namespace kova::daemon
