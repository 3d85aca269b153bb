// A scripted personal-server daemon for the client's tests: the real IPC server on a
// temporary socket, answering the daemon's operations from a script, counting
// requests, pushing states on command, and able to stall its replies, drop a
// connection on a request, or die. Thread-safe; the server thread answers while the
// test thread scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/SystemLog.h"
#include "ipc/IpcServer.h"
#include "ipc/ServerProtocol.h"

namespace kova::test {

class FakeDaemon final : public KOVAServerProtocol, private ipc::IpcServerHandler {
  public:
    explicit FakeDaemon(std::string socketPath);
    ~FakeDaemon() override;

    bool start();
    // Stops listening and drops every connection.
    void die();

    // ---- Script ----
    void setVersion(std::string version);
    // While stalled, replies are held back; releaseStalled() sends them in order.
    void setStalled(bool stalled);
    void releaseStalled();
    // Closes the connection of every later request (but getVersion) without a reply.
    void setDropOnRequest(bool drop);
    void pushState(std::int64_t state, Json info);

    // ---- What happened ----
    int requests(const std::string& operation) const;
    int connectionsOpened() const;
    int openConnections() const;
    std::optional<ServerLANAccessRequest> lastLANAccess() const;
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // KOVAServerProtocol, on the server thread.
    void configureWithServerBinary(const ServerConfigureRequest& request,
                                   std::function<void(ServerConfigureReply)> withReply) override;
    void deconfigure(std::function<void(bool)> withReply) override;
    void startServer(std::function<void(ServerStartReply)> withReply) override;
    void stopServer(std::function<void(bool)> withReply) override;
    void setLANAccess(std::int64_t mode, const std::string& ownerCN,
                      std::function<void(bool)> withReply) override;
    void getHostStatus(std::function<void(HostStatus)> withReply) override;
    void getVersion(std::function<void(std::string)> withReply) override;

  private:
    void connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) override;
    void handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                       const ipc::Request& request) override;
    void connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) override;
    void answer(std::function<void()> send);

    std::string socketPath_;
    RecordingLog log_;
    std::unique_ptr<ipc::IpcServer> server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string version_ = "7";
    bool stalled_ = false;
    bool dropOnRequest_ = false;
    std::vector<std::function<void()>> held_;
    std::vector<std::shared_ptr<ipc::ServerConnection>> connections_;
    std::map<std::string, int> requests_;
    int connectionsOpened_ = 0;
    std::optional<ServerLANAccessRequest> lastLANAccess_;
};

}  // namespace kova::test
