// The personal server end to end (root only): the daemon's controller with its real
// adapters, running Debian's OpenVPN server in a "home" namespace behind a "router"
// namespace with miniupnpd; a "client" namespace behind the "internet" namespace runs
// net.kova.helper, whose OpenVPN client connects through the router's mapped port.
// Shared by the end-to-end tests and the benchmarks.
//
// The controller lives on a thread of its own inside the home namespace, so every
// tool, socket and child process it makes is there; tests reach it with call().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/EventLoopMainQueue.h"
#include "core/SystemLog.h"
#include "daemon/ServerController.h"
#include "ipc/IpcConnection.h"
#include "tests/helper/TunnelLab.h"
#include "tests/support/UPnPRouterLab.h"
#include "tools/kova-devbackend/DevPki.h"

namespace kova::test {

inline constexpr const char* kServerLabClient = "100.201.0.2";
inline constexpr const char* kServerLabClientGateway = "100.201.0.1";
inline constexpr const char* kServerLabOwnerCN = "owner@kova.test";

// One daemon instance: the controller and its adapters on a home-namespace thread.
class InProcessDaemon final : public daemon::ServerControllerDelegate {
  public:
    InProcessDaemon(const std::string& homeNs, const std::string& serverDir, SystemLog& log);
    ~InProcessDaemon() override;

    // Ends the instance as SIGKILL would: the controller goes without a stop, its
    // server, table and forwarding stay. Later notices for it are never run.
    void kill();
    [[nodiscard]] bool alive() const { return thread_.joinable(); }

    // Runs `work` on the controller's queue and waits for it.
    template <class F>
    auto call(F work) -> decltype(work(std::declval<daemon::ServerController&>())) {
        using R = decltype(work(std::declval<daemon::ServerController&>()));
        std::promise<R> done;
        queue_.post([&] {
            if constexpr (std::is_void_v<R>) {
                work(*controller_);
                done.set_value();
            } else {
                done.set_value(work(*controller_));
            }
        });
        return done.get_future().get();
    }
    // Waits up to `seconds` for a state notice with `state` at or after notice number
    // `from`; true when one came.
    bool waitForState(int state, double seconds, std::size_t from = 0);
    [[nodiscard]] std::vector<int> states() const;
    // Time spent so far in the router mapping (open and remove), in milliseconds.
    [[nodiscard]] double mappingMs() const { return mappingMicros_.load() / 1000.0; }

    void serverControllerDidChangeState(int state, const daemon::StatusInfo& info) override;

  private:
    void runThread(std::string homeNs, std::string serverDir, SystemLog& log);

    EventLoopMainQueue queue_;
    daemon::ServerController* controller_ = nullptr;
    std::promise<void> ready_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> states_;
    std::atomic<long long> mappingMicros_{0};
};

// net.kova.server as built, run in the home namespace and spoken to over its socket as
// the application does: requests wait for their replies, state pushes are recorded.
class DaemonProcess {
  public:
    // Starts the daemon; `failure()` says why when it did not come up.
    DaemonProcess(NetnsLab& lab, const std::string& homeNs, const std::string& runDir,
                  const std::string& serverDir, const std::string& allowedClients,
                  const std::string& logPath, std::optional<pid_t> previous);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // The process id it had, also after stop().
    [[nodiscard]] pid_t lastPid() const { return lastPid_; }

    // The operation's reply values, or why there were none.
    Result<Json> call(const std::string& operation, Json arguments = Json::object());
    // Waits up to `seconds` for a pushed state `state` at or after push number `from`.
    bool waitForState(int state, double seconds, std::size_t from = 0);
    [[nodiscard]] std::size_t pushCount() const;
    // Ends the process with `sig` (SIGKILL: as a crash; nothing cleans up).
    void stop(int sig);

  private:
    NetnsLab& lab_;
    pid_t pid_ = 0;
    std::unique_ptr<ipc::IpcConnection> connection_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> states_;
    std::string failure_;
    pid_t lastPid_ = 0;
};

class ServerLab {
  public:
    ServerLab();
    ~ServerLab();
    ServerLab(const ServerLab&) = delete;
    ServerLab& operator=(const ServerLab&) = delete;

    // Why the lab cannot run here, or empty.
    [[nodiscard]] static std::string unavailableReason();
    // Empty when the namespaces, the router, the key material and the helper are up.
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // A new daemon instance on the lab's server folder (an earlier one stays alive,
    // as a process killed without cleaning up would leave its server behind).
    InProcessDaemon& startDaemon();
    InProcessDaemon& daemon() { return *daemons_.back(); }
    // net.kova.server itself, in the home namespace on the lab's server folder. An
    // earlier one should have been stopped first.
    DaemonProcess& startDaemonProcess();
    // The configure request the application sends, as wire arguments.
    [[nodiscard]] Json configureArguments() const;

    // What a configure sends: the development backend's configuration and server keys.
    [[nodiscard]] std::string serverConfig() const;
    [[nodiscard]] daemon::ServerPKI serverPki() const;
    // The application's profile for the owner, to the router's WAN address and `port`.
    [[nodiscard]] std::string clientProfile() const;
    // The lab's key material, for a development backend that must hand out the same.
    [[nodiscard]] std::shared_ptr<devbackend::DevPki> pki() const { return pki_; }

    // Asks the helper to connect (full tunnel); true once it reports the tunnel up.
    bool connectClient(std::string* why);
    bool disconnectClient();

    // Runs a program in a namespace; true when it exited 0.
    bool runIn(const std::string& ns, const std::vector<std::string>& argv);
    std::string outputIn(const std::string& ns, const std::vector<std::string>& argv);
    pid_t spawnIn(const std::string& ns, const std::vector<std::string>& argv,
                  const std::string& logPath);

    UPnPRouterLab& router() { return router_; }
    const std::string& home() const { return router_.homeNamespace(); }
    const std::string& internet() const { return router_.internetNamespace(); }
    const std::string& client() const { return client_; }
    const std::string& serverDir() const { return serverDir_.path(); }
    std::string file(const std::string& name) const { return files_.file(name); }
    RecordingLog& log() { return log_; }

    int port = 1194;

  private:
    UPnPRouterLab router_{"s"};
    TempDir serverDir_;
    TempDir files_;
    std::string client_;
    std::shared_ptr<devbackend::DevPki> pki_;
    std::optional<devbackend::CertAndKey> owner_;
    pid_t helper_ = 0;
    std::unique_ptr<HelperProbe> probe_;
    std::size_t reportsSeen_ = 0;
    RecordingLog log_;
    std::vector<std::unique_ptr<InProcessDaemon>> daemons_;
    std::vector<std::unique_ptr<DaemonProcess>> processes_;
    std::string failure_;
};

}  // namespace kova::test
