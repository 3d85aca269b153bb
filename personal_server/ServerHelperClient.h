// The application's one gateway to the personal-server daemon net.kova.server: it
// installs or replaces the daemon through the service installer when it is missing
// or of another build, keeps one connection to the daemon's socket, turns each
// daemon operation into a call whose completion runs on the main queue exactly
// once (a connection error becomes an ordinary failure result), and relays the
// daemon's state pushes to its delegate.
//
// One instance, made at the composition root and kept until exit. Call it on the
// main queue. Completions and delegate calls run on the main queue, except the
// early success of ensureInstalledWithCompletion, which runs on the caller's
// queue. Completions still pending when the client is destroyed are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ServiceInstaller.h"
#include "core/Error.h"
#include "core/Json.h"
#include "core/MainQueue.h"
#include "core/SystemLog.h"
#include "core/UserDefaults.h"
#include "ipc/IpcConnection.h"
#include "ipc/ServerProtocol.h"
#include "personal_server/ServerDaemon.h"

namespace kova {

class ServerHelperClient;

// The personal-server agent: told of every state push, on the main queue.
class ServerHelperClientDelegate {
  public:
    virtual ~ServerHelperClientDelegate() = default;
    virtual void serverHelperClient(ServerHelperClient& client, std::int64_t state,
                                    const Json& info) = 0;
};

// The build that is known to be installed (user defaults, string).
inline constexpr const char* kServerDaemonVersionKey = "kovaServerDaemonVersion";

struct ServerHelperClientSettings {
    std::string socketPath;  // the daemon's listening socket
    std::string daemonPath;  // the installed daemon executable
    std::string appVersion;  // the application's build number
    std::string label = "net.kova.server";
    // The daemon was named on the command line (a socket it already listens on): it
    // counts as installed, is never installed or replaced, and its version is not
    // remembered as the installed one.
    bool givenSocket = false;

    // The installed layout from the build settings.
    static ServerHelperClientSettings installed();
};

class ServerHelperClient final : public KOVAServerCallbackProtocol, public ServerDaemon {
  public:
    using VersionCompletion = std::function<void(std::optional<std::string> version)>;

    // All references must outlive the client.
    ServerHelperClient(MainQueue& queue, SystemLog& systemLog, UserDefaults& defaults,
                       ServiceInstaller& installer, ServerHelperClientSettings settings);
    ~ServerHelperClient() override;
    ServerHelperClient(const ServerHelperClient&) = delete;
    ServerHelperClient& operator=(const ServerHelperClient&) = delete;

    void setDelegate(ServerHelperClientDelegate* delegate) { delegate_ = delegate; }
    ServerHelperClientDelegate* delegate() const { return delegate_; }

    const std::string& daemonPath() const { return settings_.daemonPath; }
    [[nodiscard]] bool isDaemonInstalled() const override;

    void ensureInstalledWithCompletion(InstallCompletion completion) override;
    void installDaemonWithCompletion(InstallCompletion completion);
    // `retry`: the one attempt made after removing a stale registration.
    void installAttempt(bool retry, InstallCompletion completion);
    void removeStaleWithCompletion(std::function<void(bool ok)> completion);
    // None when not installed, on error or after 2 s.
    void getInstalledVersionWithCompletion(VersionCompletion completion);

    // The connection, created when none exists.
    ipc::IpcConnection& getConnection();

    void configureWithServerBinary(const std::string& serverBinary, const std::string& config,
                                   const ServerPKIEntries& pki, int port,
                                   ConfigureCompletion completion) override;
    void deconfigureWithCompletion(OkCompletion completion) override;
    void startServerWithCompletion(StartCompletion completion) override;
    void stopServerWithCompletion(OkCompletion completion) override;
    void setLANAccess(std::int64_t mode, const std::optional<std::string>& ownerCN,
                      OkCompletion completion) override;
    void getHostStatusWithCompletion(StatusCompletion completion) override;

    // Exported to the daemon (any thread): hops to the main queue, then the delegate.
    void hostStateDidChange(std::int64_t state, const Json& info) override;

  private:
    // Sends `operation` and hands its outcome to `done` on the main queue; a
    // connection error is logged first.
    void send(const char* operation, Json arguments, std::function<void(Result<Json>)> done);
    // Asks getVersion; the first of reply, error and `timeout` calls `done` (main queue).
    void askVersion(Duration timeout, VersionCompletion done);
    void dropConnection();
    // Forgets the connection of `generation` after it failed; a newer one stays.
    void connectionWentAway(std::uint64_t generation);

    MainQueue& queue_;
    SystemLog& systemLog_;
    UserDefaults& defaults_;
    ServiceInstaller& installer_;
    ServerHelperClientSettings settings_;
    ServerHelperClientDelegate* delegate_ = nullptr;  // main queue only
    std::unique_ptr<ipc::IpcConnection> connection_;  // main queue only
    std::uint64_t connectionGeneration_ = 0;          // counts connections made; main queue
    // Tasks posted to the main queue run only while this lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
