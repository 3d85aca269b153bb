// A stand-in for the personal-server daemon that needs no root: it speaks the
// daemon's protocol on a Unix socket exactly as the real service does, but plays the
// server instead of running OpenVPN. It never touches the firewall, forwarding,
// devices or the router.
//
// configure stores the port and replies ok, with the port forwarding "open" or
// "manual" as chosen; start pushes state 1 at once and state 2 after the running
// delay; while running, "clients" starts at the chosen count and grows by one every
// client period (each growth is pushed); stop pushes 0; setLANAccess is stored and
// shown in "lanAccess"; getVersion answers the shared build number. Every change is
// pushed to the open connections, as the real daemon does. Only peers running as this
// user are admitted.
//
// All server state lives on `queue`; the socket thread only posts to it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/SystemLog.h"
#include "ipc/IpcServer.h"
#include "ipc/ServerProtocol.h"

namespace kova {

struct ScriptedServerOptions {
    std::string socketPath;
    // What getVersion answers; the application's build number when empty.
    std::string version;
    // From start to running.
    Duration runningAfter = std::chrono::milliseconds(2500);
    // Connected clients when running starts, and the period of one more (zero: never).
    std::int64_t clients = 0;
    Duration clientEvery = Duration::zero();
    // The router's answer to the port mapping: "open" or "manual".
    std::string portForward = "open";
};

class ScriptedServer final : public KOVAServerProtocol, private ipc::IpcServerHandler {
  public:
    // `queue` and `log` must outlive the server.
    ScriptedServer(MainQueue& queue, SystemLog& log, ScriptedServerOptions options);
    ~ScriptedServer() override;
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Binds the socket (mode 0600) and starts serving.
    [[nodiscard]] std::optional<Error> start();
    // Closes every connection and removes the socket.
    void stop();
    const std::string& socketPath() const { return options_.socketPath; }

    // KOVAServerProtocol: called on the socket thread, answered from the queue.
    void configureWithServerBinary(const ServerConfigureRequest& request,
                                   std::function<void(ServerConfigureReply)> withReply) override;
    void deconfigure(std::function<void(bool ok)> withReply) override;
    void startServer(std::function<void(ServerStartReply)> withReply) override;
    void stopServer(std::function<void(bool ok)> withReply) override;
    void setLANAccess(std::int64_t mode, const std::string& ownerCN,
                      std::function<void(bool ok)> withReply) override;
    void getHostStatus(std::function<void(HostStatus)> withReply) override;
    void getVersion(std::function<void(std::string version)> withReply) override;

  private:
    void connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) override;
    void handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                       const ipc::Request& request) override;
    void connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) override;

    // Queue only.
    HostStatus status() const;
    void push();
    void setState(std::int64_t state);
    void scheduleNextClient(unsigned long run);
    void log(const std::string& line) { log_.write("kova-scripted-server: " + line); }

    MainQueue& queue_;
    SystemLog& log_;
    ScriptedServerOptions options_;
    std::unique_ptr<ipc::IpcServer> server_;

    std::mutex connectionsMutex_;
    std::vector<std::shared_ptr<ipc::ServerConnection>> connections_;

    // Queue only.
    std::int64_t state_ = 0;
    bool configured_ = false;
    int port_ = 0;
    std::string portForward_ = "unknown";
    std::int64_t lanAccess_ = 1;
    std::string ownerCN_;
    std::int64_t clients_ = 0;
    unsigned long run_ = 0;  // each start and stop begins a new run
    // Tasks posted to the queue run only while this lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
