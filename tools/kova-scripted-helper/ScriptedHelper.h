// A stand-in for the VPN helper that needs no root: it speaks the helper's protocol on
// a Unix socket exactly as the real service does, but plays the tunnel instead of
// running OpenVPN. It never touches routes, devices or name servers.
//
// connectWithConfig checks the configuration and routes as the real helper does (its
// option allow-list and split routes, with its refusals), replies ok, reports code 1 at
// once and code 2 (with the real helper's "routes" text and the first server as
// "endpoint") after the configured delay; getStatus says "Connecting" or "Connected"
// with byte counters that grow while the tunnel is up; disconnect ends the tunnel with
// exactly one code 0 report. A new connect replaces a live tunnel without a report for
// the old one, as the real helper does. Only peers running as this user are admitted.
//
// All tunnel state lives on `queue`; the server thread only posts to it.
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
#include "ipc/HelperProtocol.h"
#include "ipc/IpcServer.h"

namespace kova {

struct ScriptedHelperOptions {
    std::string socketPath;
    // What getVersion answers; the application's build number when empty.
    std::string version;
    // From the connect reply to the tunnel-up report.
    Duration upAfter = std::chrono::milliseconds(1500);
    // Counter growth while the tunnel is up, in bytes per second.
    std::uint64_t receiveRate = 48 * 1024;
    std::uint64_t sendRate = 6 * 1024;
};

// The host of the first "remote" line of an OpenVPN configuration, or nothing.
[[nodiscard]] std::optional<std::string> firstRemoteHost(const std::string& config);

class ScriptedHelper final : public KOVAHelperProtocol, private ipc::IpcServerHandler {
  public:
    // `queue` and `log` must outlive the helper.
    ScriptedHelper(MainQueue& queue, SystemLog& log, ScriptedHelperOptions options);
    ~ScriptedHelper() override;
    ScriptedHelper(const ScriptedHelper&) = delete;
    ScriptedHelper& operator=(const ScriptedHelper&) = delete;

    // Binds the socket (mode 0600) and starts serving.
    [[nodiscard]] std::optional<Error> start();
    // Closes every connection and removes the socket. Not from the queue's tasks that
    // the server waits on.
    void stop();
    const std::string& socketPath() const { return options_.socketPath; }

    // KOVAHelperProtocol: called on the server thread, answered from the queue.
    void connectWithConfig(const std::string& config, const std::optional<std::string>& username,
                           const std::optional<std::string>& password, int splitMode,
                           const std::vector<std::string>& routeCIDRs,
                           ConnectReplyHandler withReply) override;
    void disconnect(std::function<void(bool ok)> withReply) override;
    void getStatus(std::function<void(std::string status, Json info)> withReply) override;
    void getVersion(std::function<void(std::string version)> withReply) override;

  private:
    enum class Tunnel { Down, Connecting, Up };

    void connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) override;
    void handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                       const ipc::Request& request) override;
    void connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) override;

    // Queue only.
    void report(int state, Json info);
    std::uint64_t grown(std::uint64_t base, std::uint64_t rate) const;
    void log(const std::string& line) { log_.write("kova-scripted-helper: " + line); }

    MainQueue& queue_;
    SystemLog& log_;
    ScriptedHelperOptions options_;
    std::unique_ptr<ipc::IpcServer> server_;

    std::mutex connectionsMutex_;
    std::vector<std::shared_ptr<ipc::ServerConnection>> connections_;

    // Queue only.
    Tunnel tunnel_ = Tunnel::Down;
    unsigned long generation_ = 0;
    std::optional<SteadyTime> upSince_;
    std::uint64_t received_ = 0;  // counters when the last tunnel went down
    std::uint64_t sent_ = 0;
    // Tasks posted to the queue run only while this lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
