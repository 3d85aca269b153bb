// A scripted VPN helper for tests: the real IPC server on a temporary socket,
// answering the helper's four operations from a script, counting requests,
// pushing state reports on command, and able to stall its replies or die.
// Thread-safe; the server thread answers while the test thread scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/SystemLog.h"
#include "ipc/HelperProtocol.h"
#include "ipc/IpcServer.h"

namespace kova::test {

class FakeHelper final : public KOVAHelperProtocol, private ipc::IpcServerHandler {
  public:
    explicit FakeHelper(std::string socketPath, ipc::PeerPolicy policy = policyForThisProcess());
    ~FakeHelper() override;

    // Listens (again, after die()). False when the socket cannot be bound.
    bool start();
    // Stops listening and drops every connection: a crashed helper.
    void die();
    // Drops every connection but keeps listening: a helper that restarted.
    void dropConnections();

    // ---- Script ----
    void setVersion(std::string version);
    // `refused`: the reply of a helper that turns the configuration itself down.
    void setConnectReply(bool ok, std::optional<std::string> message, bool refused = false);
    void setStatus(std::string status, Json info);
    // While stalled, replies are held back; releaseStalled() sends them in order.
    void setStalled(bool stalled);
    void releaseStalled();
    // Sends a state report to every open connection.
    void pushState(int code, Json info = Json::object());
    // The state reports sent right after answering a disconnect, as a real helper
    // reports its tunnel down: {0} unless set; {} for a helper that stays silent.
    void setDownReportsAfterDisconnect(std::vector<int> codes);

    // ---- What happened ----
    int versionRequests() const;
    int connectRequests() const;
    int disconnectRequests() const;
    int statusRequests() const;
    int connectionsOpened() const;
    int openConnections() const;
    std::optional<HelperConnectRequest> lastConnect() const;
    // Waits (real time) for a condition on the counters above.
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    const std::string& socketPath() const { return socketPath_; }
    const RecordingLog& log() const { return log_; }

    // This process's user and executable: the peer every test client is.
    static ipc::PeerPolicy policyForThisProcess();

    // KOVAHelperProtocol, called on the server thread.
    void connectWithConfig(const std::string& config, const std::optional<std::string>& username,
                           const std::optional<std::string>& password, int splitMode,
                           const std::vector<std::string>& routeCIDRs,
                           ConnectReplyHandler withReply) override;
    void disconnect(std::function<void(bool)> withReply) override;
    void getStatus(std::function<void(std::string, Json)> withReply) override;
    void getVersion(std::function<void(std::string)> withReply) override;

  private:
    void connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) override;
    void handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                       const ipc::Request& request) override;
    void connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) override;
    // Sends now, or holds while stalled. Called with mutex_ released.
    void answer(std::function<void()> send);
    void changed() { changed_.notify_all(); }

    std::string socketPath_;
    ipc::PeerPolicy policy_;
    RecordingLog log_;
    std::unique_ptr<ipc::IpcServer> server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string version_;
    HelperConnectReply connectReply_{true, std::nullopt, false};
    HelperStatusReply status_{"Disconnected", Json::object()};
    std::vector<int> downReports_{0};
    bool stalled_ = false;
    std::vector<std::function<void()>> held_;
    std::vector<std::shared_ptr<ipc::ServerConnection>> connections_;
    int versionRequests_ = 0;
    int connectRequests_ = 0;
    int disconnectRequests_ = 0;
    int statusRequests_ = 0;
    int connectionsOpened_ = 0;
    std::optional<HelperConnectRequest> lastConnect_;
};

}  // namespace kova::test
