// net.kova.server's service: owns the one ServerController, turns requests from the
// application into controller calls and controller changes into pushes.
//
// One connection is current at a time: each newly accepted one replaces it and at once
// receives the present state; a replaced connection only gets replies to its own
// requests, and its late close never clears a newer one. Pushes made while nobody is
// connected are dropped. Peers are checked by the IPC server before they reach this
// class (a refused one is never seen here, so the current connection stays).
//
// Threading: the IPC server thread calls the handler methods; they only decode and post.
// Every controller call, and all state of this class, lives on the controller's queue,
// so operations run one at a time, in arrival order. The queue must outlive this object;
// tasks still queued when it is destroyed must not run afterwards (the daemon quits its
// queue first; tests declare the queue before the delegate).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/SystemLog.h"
#include "daemon/ServerController.h"
#include "ipc/IpcServer.h"
#include "ipc/ServerLog.h"
#include "ipc/ServerProtocol.h"

namespace kova::daemon {

inline constexpr const char* kServerLogPrefix = "net.kova.server: ";

// The version the daemon reports: the build number, "0" when the build has none.
[[nodiscard]] std::string daemonVersion(std::string_view buildNumber);

class KOVAServerDelegate final : public KOVAServerProtocol,
                                 public ServerControllerDelegate,
                                 public ipc::IpcServerHandler {
  public:
    // Creates the controller on `ports` and restores hosting at once (restoreAtLaunch),
    // before any listener exists: pushes made during it find no connection.
    KOVAServerDelegate(ServerControllerPorts ports, std::string serverDir,
                       std::string_view buildNumber);
    ~KOVAServerDelegate() override;
    KOVAServerDelegate(const KOVAServerDelegate&) = delete;
    KOVAServerDelegate& operator=(const KOVAServerDelegate&) = delete;

    ServerController& controller() { return *controller_; }

    // KOVAServerProtocol: each posts its work onto the controller's queue.
    void configureWithServerBinary(const ServerConfigureRequest& request,
                                   std::function<void(ServerConfigureReply)> withReply) override;
    void deconfigure(std::function<void(bool)> withReply) override;
    void startServer(std::function<void(ServerStartReply)> withReply) override;
    void stopServer(std::function<void(bool)> withReply) override;
    void setLANAccess(std::int64_t mode, const std::string& ownerCN,
                      std::function<void(bool)> withReply) override;
    void getHostStatus(std::function<void(HostStatus)> withReply) override;
    void getVersion(std::function<void(std::string)> withReply) override;

    // ServerControllerDelegate, on the queue.
    void serverControllerDidChangeState(int state, const StatusInfo& info) override;

    // IpcServerHandler, on the IPC server thread.
    void connectionOpened(const std::shared_ptr<ipc::ServerConnection>& connection) override;
    void handleRequest(const std::shared_ptr<ipc::ServerConnection>& connection,
                       const ipc::Request& request) override;
    void connectionClosed(const std::shared_ptr<ipc::ServerConnection>& connection) override;

    // What one connection may have waiting on the queue: requests are held there while
    // earlier ones run (a configure or start takes seconds), and the IPC server's input
    // budgets end where a request is handed over. Past either bound the connection is
    // closed, so a peer cannot make the daemon hold without limit.
    static constexpr std::size_t kMaxPendingRequests = 64;
    static constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;

  private:
    struct Pending {
        std::size_t requests = 0;
        std::size_t bytes = 0;
    };
    void log(const std::string& line);
    void pushState(int state, const StatusInfo& info);

    MainQueue& queue_;
    SystemLog& log_;
    std::string version_;
    std::unique_ptr<ServerController> controller_;
    // Queue only.
    std::shared_ptr<ipc::ServerConnection> appConnection_;
    // IPC server thread only: a peer can send refused requests at will.
    ipc::ServerLog refusals_;
    // Per connection, from its arrival on the server thread until its turn on the queue
    // is over.
    std::mutex pendingMutex_;
    std::map<std::shared_ptr<ipc::ServerConnection>, Pending> pending_;
};

}  // namespace kova::daemon
