/*
 * Builds a personal VPN server lab out of network namespaces, real daemon code and a real helper
 * process, and drives it from a test. The ServerLab constructor brings up the router, the client
 * namespace, key material and helper in that order, and stops at the first failure with a reason
 * in failure_. A test then starts a daemon either as a thread in this process or as a separate
 * process, configures it, and connects the client through the router's WAN address. Both daemon
 * kinds append state notices to a growing list guarded by a mutex, so a waiter can name the
 * position to search from. Teardown runs from the client inward: tunnel, helper, servers, then
 * daemon objects.
 */
#include "tests/integration/ServerLab.h"

#include <signal.h>
#include <unistd.h>
#include <climits>

#include "core/Files.h"
#include "core/PlatformConstants.h"
#include "daemon/ChildServerLauncher.h"
#include "daemon/LogindKeepAwake.h"
#include "daemon/ManagementClientCounter.h"
#include "daemon/NetlinkDefaultInterface.h"
#include "daemon/UPnPPortForwarding.h"
#include "ipc/HelperProtocol.h"
#include "ipc/ServerProtocol.h"
#include "personal_server/upnp/UPnPSystemPorts.h"
#include "platform/linux/GetifaddrsNetworkInterfaces.h"
#include "platform/linux/ServiceReadiness.h"
#include "tools/kova-devbackend/Documents.h"
#include "tools/kova-devbackend/Ffdhe2048.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kIp = "/usr/sbin/ip";

// Polls every 20 ms. The check after the loop decides the result, so a file that appears during
// the last sleep still counts. A true result means only that the path exists.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fileExists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return fileExists(path);
}

// The router mapping, timed: the benchmarks tell the router's share apart.
class TimedForwarding final : public daemon::PortForwarding {
  public:
    // Keeps references to both arguments, so the wrapped forwarding and the counter must outlive
    // this object.
    TimedForwarding(daemon::PortForwarding& inner, std::atomic<long long>& micros)
        : inner_(inner), micros_(micros) {}
    bool open(int port, const std::optional<std::string>& extInterface) override {
        const auto start = std::chrono::steady_clock::now();
        const bool kept = inner_.open(port, extInterface);
        add(start);
        return kept;
    }
    void remove(int port) override {
        const auto start = std::chrono::steady_clock::now();
        inner_.remove(port);
        add(start);
    }

  private:
    // Adds whole microseconds to an atomic, since a test may read the total through mappingMs()
    // while the daemon thread is still adding. Calls of 1500 and 1000 microseconds read back as
    // 2.5 ms.
    void add(std::chrono::steady_clock::time_point start) {
        micros_ += std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    }
    daemon::PortForwarding& inner_;
    std::atomic<long long>& micros_;
};

}  // namespace

InProcessDaemon::InProcessDaemon(const std::string& homeNs, const std::string& serverDir,
                                 SystemLog& log) {
    // The strings are copied into the thread but the log is captured by reference, so the log must
    // outlive this instance.
    thread_ = std::thread([this, homeNs, serverDir, &log] { runThread(homeNs, serverDir, log); });
    // Without this wait, call() could dereference controller_ while it is still null.
    ready_.get_future().wait();
}

InProcessDaemon::~InProcessDaemon() {
    kill();
}

void InProcessDaemon::kill() {
    // Makes a second call harmless: the destructor runs kill() again after a test has already used
    // it.
    if (!thread_.joinable()) return;
    queue_.quit();
    // The join returns once runThread has unwound, so the controller and its adapters are already
    // destroyed when kill() returns.
    thread_.join();
}

void InProcessDaemon::runThread(std::string homeNs, std::string serverDir, SystemLog& log) {
    NamespaceScope scope(homeNs);
    // Made on this thread, so their sockets, tools and children are in the home namespace.
    daemon::ForkExecSystemCommands commands;
    daemon::ChildServerLauncher launcher;
    daemon::NetlinkDefaultInterface defaultInterface;
    GetifaddrsNetworkInterfaces interfaces;
    upnp::UPnPSystemPorts upnpSystem;
    daemon::UPnPPortForwarding forwarding(
        upnpSystem.mapperPorts([&log](const std::string& line) { log.write(line); }), interfaces,
        log);
    TimedForwarding timedForwarding(forwarding, mappingMicros_);
    daemon::LogindKeepAwake keepAwake(log);
    daemon::ManagementClientCounter clients(daemon::managementSocketPath(serverDir));
    upnp::ThreadPauses pauses;
    // Declared after the adapters it is given, so it is destroyed before them.
    daemon::ServerController controller({queue_, commands, launcher, defaultInterface,
                                         timedForwarding, keepAwake, clients, pauses, log},
                                        serverDir);
    controller.setDelegate(this);
    controller_ = &controller;
    // Releases the constructor. It has to follow the assignment of controller_, which the test
    // thread reads from then on.
    ready_.set_value();
    if (scope.entered()) queue_.run();
    controller.setDelegate(nullptr);
}

// Entries are appended and never removed, so a position a test has noted stays valid for
// waitForState().
void InProcessDaemon::serverControllerDidChangeState(int state, const daemon::StatusInfo&) {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
}

// Searches history as well as the future: a matching notice already stored at or after `from`
// returns at once, even if the state has changed since. With states 5, 7, 5, asking for 5 from 1
// finds the last entry, while from 3 waits for a fourth notice. The size test also keeps the start
// iterator inside the vector.
bool InProcessDaemon::waitForState(int state, double seconds, std::size_t from) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return states_.size() > from &&
               std::find(states_.begin() + static_cast<std::ptrdiff_t>(from), states_.end(),
                         state) != states_.end();
    });
}

std::vector<int> InProcessDaemon::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

DaemonProcess::DaemonProcess(NetnsLab& lab, const std::string& homeNs, const std::string& runDir,
                             const std::string& serverDir, const std::string& allowedClients,
                             const std::string& logPath, std::optional<pid_t> previous)
    : lab_(lab) {
    const std::string socket = joinPath(runDir, kServerSocketName);
    const pid_t spawned = lab.spawn(homeNs,
                                    {KOVA_SERVER_BINARY, "--run-dir", runDir, "--server-dir",
                                     serverDir, "--allowed-clients", allowedClients},
                                    logPath);
    // The listener's own pid: the namespace wrapper may stand between.
    const auto listener = spawned ? waitForNewListener(socket, previous, 20000ms) : std::nullopt;
    // On this path pid_ stays 0 and connection_ stays null, so call() returns an error and stop()
    // signals nothing.
    if (!listener) {
        failure_ = "net.kova.server did not listen: " + readFile(logPath).value_or("");
        return;
    }
    pid_ = *listener;
    lastPid_ = pid_;
    connection_ = std::make_unique<ipc::IpcConnection>(socket);
    connection_->setPushHandler([this](const std::string& operation, const Json& arguments) {
        // Other operations and undecodable statuses are dropped before the list, so they do not
        // count in pushCount().
        if (operation != kServerOpHostStateDidChange) return;
        auto status = decodeHostStatus(arguments);
        if (!status) return;
        std::lock_guard lock(mutex_);
        states_.push_back(static_cast<int>(status.value().state));
        changed_.notify_all();
    });
}

DaemonProcess::~DaemonProcess() {
    stop(SIGTERM);
}

Result<Json> DaemonProcess::call(const std::string& operation, Json arguments) {
    if (!connection_) return Error{"lab", -1, "no connection"};
    // Shared with the reply handler because a reply may come after the 30 second timeout, when
    // this frame is gone; the promise must still exist to take it.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto future = done->get_future();
    connection_->call(operation, std::move(arguments),
                      [done](Result<Json> values) { done->set_value(std::move(values)); });
    if (future.wait_for(30s) != std::future_status::ready) return Error{"lab", -1, "no reply"};
    return future.get();
}

// To ignore older pushes, take pushCount() before triggering the change and pass it as `from`.
bool DaemonProcess::waitForState(int state, double seconds, std::size_t from) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return states_.size() > from &&
               std::find(states_.begin() + static_cast<std::ptrdiff_t>(from), states_.end(),
                         state) != states_.end();
    });
}

std::size_t DaemonProcess::pushCount() const {
    std::lock_guard lock(mutex_);
    return states_.size();
}

void DaemonProcess::stop(int sig) {
    if (connection_) connection_->invalidate();
    connection_.reset();
    if (pid_ > 0) {
        ::kill(pid_, sig);
        // Not our child when a wrapper started it: wait for it to be gone.
        for (int i = 0; i < 250 && ::kill(pid_, 0) == 0; ++i) {
            // Signal 0 still succeeds for a zombie, so the state field after the parenthesised
            // command name is checked too, and a zombie counts as gone. The loop gives up after
            // 250 rounds of 20 ms, about 5 seconds.
            if (readFile("/proc/" + std::to_string(pid_) + "/stat").value_or("").find(") Z ") !=
                std::string::npos)
                break;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Makes a repeated stop() a no-op and avoids signalling a reused process id. lastPid_ keeps
    // the old value for startDaemonProcess().
    pid_ = 0;
}

std::string ServerLab::unavailableReason() {
    if (auto why = UPnPRouterLab::unavailableReason(true); !why.empty()) return why;
    for (const char* tool : {"/usr/sbin/openvpn", "/usr/sbin/nft", "/usr/sbin/conntrack",
                             "/usr/bin/pkill", "/usr/bin/ping"}) {
        if (::access(tool, X_OK) != 0) return std::string("needs ") + tool + " (scripts/setup.sh)";
    }
    return {};
}

// A failed step leaves the later members empty while the object still exists. Check failure()
// first, because methods such as clientProfile() and connectClient() dereference those members
// without a test.
ServerLab::ServerLab() {
    if (!router_.ready()) {
        failure_ = "the router namespaces did not come up";
        return;
    }
    std::string error;
    if (!router_.startMiniupnpd(&error) || !router_.forwardLanToWan(&error)) {
        failure_ = error;
        return;
    }
    NetnsLab& lab = router_.lab();
    client_ = lab.addNamespace("cli");
    // The link must come before the default route, whose gateway is reachable only over it.
    // Forwarding in the internet namespace lets packets pass between the client's link and the
    // router's WAN side.
    if (client_.empty() ||
        !lab.link(internet(), std::string(kServerLabClientGateway) + "/24", client_,
                  std::string(kServerLabClient) + "/24") ||
        !lab.run(client_, {kIp, "route", "add", "default", "via", kServerLabClientGateway}) ||
        !lab.run(internet(), {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"})) {
        failure_ = "the client namespace did not come up";
        return;
    }
    auto pki = devbackend::DevPki::create();
    if (!pki) {
        failure_ = "key material: " + pki.error().message;
        return;
    }
    pki_ = std::move(pki.value());
    owner_ = pki_->clientFor(kServerLabOwnerCN);
    // The helper admits this test program through its command-line client list.
    char exe[PATH_MAX];
    // readlink does not terminate the buffer, so the length n bounds the string built from it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (!owner_ || n <= 0 ||
        writeFileAtomically(files_.file("allowed"),
                            std::string(exe, static_cast<std::size_t>(n)) + "\n", 0644)) {
        failure_ = "cannot write the helper's allowed-clients file";
        return;
    }
    helper_ = lab.spawn(client_,
                        {KOVA_HELPER_BINARY, "--run-dir", files_.file("run"), "--allowed-clients",
                         files_.file("allowed")},
                        files_.file("helper.log"));
    if (helper_ == 0 || !waitForFile(files_.file("run/helper.sock"), 20s)) {
        failure_ = "the helper did not start";
        return;
    }
    probe_ = std::make_unique<HelperProbe>(files_.file("run/helper.sock"));
}

ServerLab::~ServerLab() {
    // probe_ is null when construction ended early. The disconnect has to happen while the helper
    // is still running to carry it out.
    if (probe_) (void)disconnectClient();
    probe_.reset();
    if (helper_) router_.lab().stop(helper_, SIGTERM);
    // Stops whatever server is left (a daemon that was "killed" leaves its own).
    for (auto& p : processes_) {
        if (p->pid() > 0) (void)p->call(kServerOpStopServer);
        p->stop(SIGTERM);
    }
    for (auto& d : daemons_) {
        // A killed instance has no thread running its queue, so call() on it would wait forever.
        if (!d->alive()) continue;
        d->call([](daemon::ServerController& c) {
            if (c.state() == daemon::kStarting || c.state() == daemon::kRunning) c.stopServer();
        });
    }
    // The pattern is anchored to the start of the command line and includes this lab's server
    // folder, so OpenVPN processes started from other paths do not match.
    const std::string staged = serverDir() + "/bin/" + std::string(platform::kServerExecutableName);
    (void)router_.lab().run({}, {"/usr/bin/pkill", "-9", "-f", "^" + staged});
    // The exit watchers of killed instances report into their queues: let them first.
    std::this_thread::sleep_for(200ms);
    daemons_.clear();
    processes_.clear();
}

DaemonProcess& ServerLab::startDaemonProcess() {
    // The previous instance's threads may still hold its socket for a moment after it
    // shows as a zombie: only a listener with another pid is the new one.
    const std::optional<pid_t> previous =
        processes_.empty() ? std::nullopt : std::optional<pid_t>(processes_.back()->lastPid());
    // The log number is the count before insertion, giving daemon0.log, then daemon1.log. The
    // returned reference survives later starts because the vector holds pointers.
    processes_.push_back(std::make_unique<DaemonProcess>(
        router_.lab(), home(), files_.file("run"), serverDir(), files_.file("allowed"),
        files_.file("daemon" + std::to_string(processes_.size()) + ".log"), previous));
    return *processes_.back();
}

// The port is read afresh here, in serverConfig() and in clientProfile(), so set it before
// configuring and keep it until the client has connected.
Json ServerLab::configureArguments() const {
    const auto pki = serverPki();
    ServerConfigureRequest request;
    request.serverBinary = "/usr/sbin/openvpn";
    request.config = serverConfig();
    request.pki = {pki.ca, pki.cert, pki.key, pki.dh, pki.taKey};
    request.port = port;
    return encodeConfigureRequest(request);
}

InProcessDaemon& ServerLab::startDaemon() {
    daemons_.push_back(std::make_unique<InProcessDaemon>(home(), serverDir(), log_));
    return *daemons_.back();
}

std::string ServerLab::serverConfig() const {
    return devbackend::personalServerConfig(port);
}

daemon::ServerPKI ServerLab::serverPki() const {
    // Filled by position with strings throughout, so a swapped pair would still compile. The
    // tls-crypt key goes last, as taKey.
    return {pki_->caPem(), pki_->server().certPem, pki_->server().keyPem,
            std::string(devbackend::kFfdhe2048Pem), pki_->tlsCryptKey()};
}

// The remote is the router's WAN address, not the home namespace, so a connection depends on the
// router mapping the same port number.
std::string ServerLab::clientProfile() const {
    return "client\ndev tun\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\nverb 3\n"
           "\n<connection>\nproto udp\nremote " +
           std::string(UPnPRouterLab::kRouterWan) + " " + std::to_string(port) +
           "\nresolv-retry 3\n</connection>\n\n<ca>\n" + pki_->caPem() + "\n</ca>\n<cert>\n" +
           owner_->certPem + "\n</cert>\n<key>\n" + owner_->keyPem + "\n</key>\n<tls-crypt>\n" +
           pki_->tlsCryptKey() + "\n</tls-crypt>\n";
}

bool ServerLab::connectClient(std::string* why) {
    HelperConnectRequest request;
    request.config = clientProfile();
    auto reply = probe_->call(kOpConnectWithConfig, encodeConnectRequest(request));
    if (!reply) {
        if (why) *why = reply.error().message;
        return false;
    }
    // Reports until the tunnel is up (2) or down again (0, 3).
    for (;;) {
        // The 30 seconds apply to each report, not to the whole connect. Every report read
        // advances reportsSeen_, so starting at 4 and finding the tunnel up in report 5 leaves 6
        // for the next call.
        auto report = probe_->report(reportsSeen_, 30);
        if (!report) {
            if (why) *why = "no report from the helper";
            return false;
        }
        ++reportsSeen_;
        if (report->code == 2) return true;
        if (report->code == 0 || report->code == 3) {
            if (why) *why = "the tunnel went down: " + report->info.dump();
            return false;
        }
    }
}

bool ServerLab::disconnectClient() {
    // Taken before the request, so a down report that arrives while the call is still in progress
    // is not missed.
    const auto before = probe_->reportCount();
    if (!probe_->call(kOpDisconnect).ok()) return false;
    // Down once a report after the call says so (or nothing was up).
    for (std::size_t i = before;; ++i) {
        auto report = probe_->report(i, 15);
        if (!report) break;
        reportsSeen_ = i + 1;
        if (report->code == 0 || report->code == 3) return true;
    }
    // No down report within 15 seconds is treated as nothing having been up. Skipping to the
    // current count keeps old reports out of the next connectClient().
    reportsSeen_ = probe_->reportCount();
    return true;
}

bool ServerLab::runIn(const std::string& ns, const std::vector<std::string>& argv) {
    return router_.lab().run(ns, argv);
}

std::string ServerLab::outputIn(const std::string& ns, const std::vector<std::string>& argv) {
    return router_.lab().output(ns, argv);
}

pid_t ServerLab::spawnIn(const std::string& ns, const std::vector<std::string>& argv,
                         const std::string& logPath) {
    return router_.lab().spawn(ns, argv, logPath);
}

}  // namespace kova::test
