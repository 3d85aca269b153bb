/*
 * Runs the life of one OpenVPN server process: it stages the files, launches the process with NAT
 * and a router mapping around it, confirms that it came up, and takes process and NAT down again.
 * A start passes through startServer, launchServer and confirmRunningAfterDelay; its failures end
 * in failRun, while a wanted stop goes through stopServer. state_ decides which steps are allowed,
 * and run_ numbers the launches so that queued notices can tell whether they still apply. A state
 * file carries the configuration and the wish to run across restarts.
 */
#include "daemon/ServerController.h"

#include <sys/stat.h>
#include <chrono>
#include <filesystem>

#include "core/Files.h"
#include "core/PlatformConstants.h"
#include "core/PrivateFolder.h"
#include "daemon/SavedState.h"
#include "daemon/ServerConfigCheck.h"

namespace kova::daemon {
namespace {

using std::chrono::milliseconds;

constexpr const char* kPkill = "/usr/bin/pkill";
constexpr const char* kPgrep = "/usr/bin/pgrep";
constexpr Duration kConfirmDelay = milliseconds(2500);
// With the 200 ms pause in killStaleServers, 15 checks give an old server about 3 seconds to exit
// before it is killed outright.
constexpr int kStaleChecks = 15;
// Routers drop mappings (reboots, lease ends); an hourly renewal puts ours back.
constexpr Duration kRenewEvery = std::chrono::hours(1);
constexpr const char* kKeepAwakeReason = "Hosting a personal VPN server";

// pkill and pgrep take an extended regular expression; the path is matched literally.
std::string literalPattern(std::string_view text) {
    // "/opt/a.b" becomes "/opt/a\.b"; unescaped, the dot would match any character and pkill could
    // hit a different program.
    std::string out;
    for (const char c : text) {
        if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

bool isExecutableFile(const std::string& file) {
    struct stat st {};
    // lstat does not follow links, so a link at the executable's name fails the regular-file test.
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

long countClientListLines(std::string_view answer) {
    long count = 0;
    std::size_t start = 0;
    while (start <= answer.size()) {
        const auto end = answer.find('\n', start);
        const auto line =
            answer.substr(start, end == std::string_view::npos ? answer.npos : end - start);
        // The match is at the start of the line, so the "HEADER,CLIENT_LIST,..." line of the
        // status output is not counted. The empty piece after a final newline, or an empty answer,
        // adds nothing.
        if (line.substr(0, 12) == "CLIENT_LIST,") ++count;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return count;
}

std::string managementSocketPath(const std::string& serverDir) {
    return joinPath(serverDir, "management.sock");
}

// home_ is built from the member serverDir_, which must therefore stay declared before it. self_
// is the only strong handle that lasts; queued tasks hold weak ones and lock them when they run.
ServerController::ServerController(ServerControllerPorts ports, std::string serverDir,
                                   ServerBinaryPolicy binaryPolicy)
    : ports_(ports),
      serverDir_(std::move(serverDir)),
      binaryPolicy_(std::move(binaryPolicy)),
      home_(ports.commands, ports.log, serverDir_),
      self_(std::make_shared<ServerController*>(this)) {}

ServerController::~ServerController() {
    // After this, tasks still waiting in the queue fail to lock their weak handle and return
    // without touching the destroyed controller.
    self_.reset();
}

std::string ServerController::path(const std::string& name) const {
    return joinPath(serverDir_, name);
}

ConfigureResult ServerController::configureWithServerBinary(const std::string& serverBinary,
                                                            const std::string& config,
                                                            const ServerPKI& pki, int port) {
    // Both checks come first, so a refused request leaves a running server as it is.
    if (auto why = serverConfigRefusal(config)) {
        return {false, false, "server configuration: " + *why};
    }
    auto binary = readAllowedServerBinary(serverBinary, binaryPolicy_);
    if (!binary) return {false, false, "copy server binary: " + binary.error().message};
    stopServer();
    port_ = port;
    lastError_.clear();
    if (auto failed = stageFiles(binary.value(), config, pki)) return {false, false, failed};
    extInterface_ = ports_.defaultInterface.name();
    // A router that refuses the mapping does not fail the configure: the result is still ok, with
    // portForwardOpen false and "manual" in the status.
    const bool mapped = ports_.portForwarding.open(port_, extInterface_);
    portForward_ = mapped ? "open" : "manual";
    configured_ = true;
    persist();
    notify();
    return {true, mapped, std::nullopt};
}

std::optional<std::string> ServerController::stageFiles(const std::string& binary,
                                                        const std::string& config,
                                                        const ServerPKI& pki) {
    auto opened = PrivateFolder::open(serverDir_, 0700);
    if (!opened) return "copy server binary: " + opened.error().message;
    PrivateFolder& folder = opened.value();
    for (const char* sub : {"bin", "keys", "logs"}) {
        if (auto e = folder.makeFolders(sub, 0700)) {
            return (sub == std::string_view("bin") ? "copy server binary: " : "write ") +
                   e->message;
        }
    }
    // Written over, never removed first: a link planted at the name is refused, not
    // taken away and replaced unseen.
    const std::string staged = "bin/" + std::string(platform::kServerExecutableName);
    if (auto e = folder.writeFile(staged, binary, 0755)) return "copy server binary: " + e->message;
    // The entries refer to the caller's strings without copying them, so the table must not
    // outlive this call. The private key and the ta key get 0600; the rest may be readable.
    const struct {
        const std::string& text;
        const char* file;
        mode_t mode;
    } files[] = {{pki.ca, "keys/ca.crt", 0644},      {pki.cert, "keys/server.crt", 0644},
                 {pki.key, "keys/server.key", 0600}, {pki.dh, "keys/dh.pem", 0644},
                 {pki.taKey, "keys/ta.key", 0600},   {config, "server.conf", 0644}};
    for (const auto& f : files) {
        // A missing key leaves an earlier file in place.
        if (f.text.empty() && std::string_view(f.file) != "server.conf") continue;
        if (auto e = folder.writeFile(f.file, f.text, f.mode)) return "write " + e->message;
    }
    return std::nullopt;
}

void ServerController::deconfigure() {
    stopServer();
    // The mapping is removed by its port number, so this must run before port_ is cleared. Zero
    // means that no port was set.
    if (port_ > 0) ports_.portForwarding.remove(port_);
    portForward_ = "unknown";
    std::error_code ignored;
    std::filesystem::remove_all(serverDir_, ignored);
    configured_ = false;
    port_ = 0;
    persist();
    notify();
}

void ServerController::restoreAtLaunch() {
    const auto saved = readSavedState(path("state.plist"));
    if (!saved) return;
    // Mode and owner are taken over before the configured test, so they survive even without a
    // configuration, and before startServer, which brings the network up with them. A file without
    // the mode keeps the one home_ already has.
    home_.restore(saved->lanAccess ? static_cast<int>(*saved->lanAccess) : home_.lanAccess(),
                  saved->ownerCN);
    if (!saved->configured) return;
    configured_ = true;
    port_ = static_cast<int>(saved->port);
    extInterface_ = ports_.defaultInterface.name();
    if (saved->shouldRun) {
        (void)startServer();
    } else {
        notify();
    }
}

void ServerController::persist() {
    SavedState state;
    state.configured = configured_;
    // Starting counts as should-run, so a daemon that restarts before the confirmation starts the
    // server again.
    state.shouldRun = state_ == kStarting || state_ == kRunning;
    state.port = port_;
    state.lanAccess = home_.lanAccess();
    state.ownerCN = home_.ownerCN();
    auto folder = PrivateFolder::open(serverDir_, 0700);
    const auto text = savedStateText(state);
    // Saving is best effort: a failure here is dropped and the operation that called it goes on.
    if (folder && text) (void)folder.value().writeFile("state.plist", *text, 0600);
}

std::optional<std::string> ServerController::startServer() {
    if (!configured_) return std::string("not configured");
    // The failed state is not refused, so a start can be tried again without a new configure.
    if (state_ == kStarting || state_ == kRunning) return std::string("already running");
    lastError_.clear();
    // Set before the launch because later steps depend on it: serverExited ignores exits in the
    // stopped and failed states, and persist derives shouldRun from it.
    state_ = kStarting;
    notify();
    killStaleServers();
    portForward_ = ports_.portForwarding.open(port_, extInterface_) ? "open" : "manual";
    startForwardRenew();
    extInterface_ = ports_.defaultInterface.name();
    if (auto failed = home_.natUp(extInterface_)) {
        lastError_ = *failed;
        failRun();
        return lastError_;
    }
    if (!launchServer()) {
        const std::string error = lastError_;
        home_.natDown();
        failRun();
        return error;
    }
    // awake_ keeps begin and end paired: failRun and stopServer call end only when it is set, and
    // then clear it.
    if (!awake_) {
        ports_.keepAwake.begin(kKeepAwakeReason);
        awake_ = true;
    }
    persist();
    confirmRunningAfterDelay();
    return std::nullopt;
}

// Ends servers running from this folder, including those this controller did not launch. The
// pattern is anchored at the start of the command line, so a process that merely mentions the path
// is spared. It also expects "--config" right after the executable, so it must change along with
// the arguments in launchServer.
void ServerController::killStaleServers() {
    const std::string pattern =
        "^" + literalPattern(path("bin/" + std::string(platform::kServerExecutableName))) +
        " --config";
    (void)ports_.commands.run({kPkill, "-f", pattern});
    // The first look comes before any pause, so nothing is waited for when no server is left. In
    // the worst case the pauses add up to 15 times 200 ms plus 400 ms, 3.4 seconds.
    for (int check = 1; check <= kStaleChecks; ++check) {
        if (ports_.commands.run({kPgrep, "-f", pattern}).output.empty()) return;
        ports_.pauses.pause(milliseconds(200));
    }
    (void)ports_.commands.run({kPkill, "-9", "-f", pattern});
    ports_.pauses.pause(milliseconds(400));
}

bool ServerController::launchServer() {
    const std::string executable = path("bin/" + std::string(platform::kServerExecutableName));
    if (!isExecutableFile(executable)) {
        lastError_ = "server binary missing";
        return false;
    }
    // The script the server will run as root is written fresh or the launch fails.
    if (auto failed = home_.writeLANAccessFiles()) {
        lastError_ = "launch: " + *failed;
        return false;
    }
    if (auto failed = home_.writeLearnAddressScript()) {
        lastError_ = "launch: " + *failed;
        return false;
    }
    // Raised before the launch, so even an immediate exit carries the right number. If run 3
    // reports its exit when run_ is already 4, serverExited drops it.
    const unsigned long run = ++run_;
    std::weak_ptr<ServerController*> weak = self_;
    // The exit callback can run on another thread, so it uses only the queue and the weak handle;
    // the controller itself is reached inside the posted task. The queue is captured by reference
    // and must outlive the process.
    MainQueue& queue = ports_.queue;
    // Script security level 2 is what lets OpenVPN call the learn-address script. The socket name
    // must agree with managementSocketPath, or the client counter would look in the wrong place.
    auto launched = ports_.launcher.launch(
        {executable,
         serverDir_,
         {"--config", "server.conf", "--script-security", "2", "--learn-address",
          "./learn-address.sh", "--management", "management.sock", "unix"}},
        [weak, &queue, run](int status) {
            queue.post([weak, run, status] {
                if (auto self = weak.lock()) (*self)->serverExited(run, status);
            });
        });
    if (!launched.ok()) {
        lastError_ = "launch: " + launched.error().message;
        return false;
    }
    server_ = std::move(launched.value());
    return true;
}

void ServerController::serverExited(unsigned long run, int status) {
    // An exit of an earlier run's process says nothing about the current one.
    if (run != run_ || (state_ != kStarting && state_ != kRunning)) return;
    lastError_ = "server exited (" + std::to_string(status) + ")";
    failRun();
}

void ServerController::confirmRunningAfterDelay() {
    std::weak_ptr<ServerController*> weak = self_;
    const unsigned long run = run_;
    ports_.queue.postAfter(kConfirmDelay, [weak, run] {
        auto self = weak.lock();
        if (!self) return;
        ServerController& c = **self;
        // An exit reported during the delay has already set the failed state, a stop has set the
        // stopped one, and a newer launch has raised run_; in each case this confirmation is out
        // of date.
        if (run != c.run_ || c.state_ != kStarting) return;
        // An unreadable log counts as empty, and then a process that is still running is enough to
        // confirm the start.
        const auto log = readFile(c.path("logs/openvpn.log")).value_or("");
        if (log.find("Initialization Sequence Completed") != std::string::npos ||
            (c.server_ && c.server_->running())) {
            c.state_ = kRunning;
            c.notify();
        } else {
            c.lastError_ = "server did not initialise";
            c.failRun();
        }
    });
}

// Works without a server too; terminate is called only on a process that still runs, and the
// handle is given up either way.
void ServerController::dropServer() {
    if (server_ && server_->running()) server_->terminate();
    server_.reset();
}

// Sets a one-shot task that renews the mapping and then calls this method again, which makes the
// renewal repeat. Cancelling first keeps a single task pending. A changed result sends no notice;
// it shows in the next status info.
void ServerController::startForwardRenew() {
    stopForwardRenew();
    std::weak_ptr<ServerController*> weak = self_;
    renewal_ = ports_.queue.postAfter(kRenewEvery, [weak] {
        auto self = weak.lock();
        if (!self) return;
        ServerController& c = **self;
        c.portForward_ = c.ports_.portForwarding.open(c.port_, c.extInterface_) ? "open" : "manual";
        c.startForwardRenew();
    });
}

void ServerController::stopForwardRenew() {
    renewal_.cancel();
    renewal_ = {};
}

// The failed state is set before dropServer, so the exit that terminating causes is not reported
// as a second failure. Nothing is persisted here: once startServer has saved shouldRun, a failure
// leaves it set, and restoreAtLaunch will try again. Callers set lastError_ first, because the
// notice at the end includes it.
void ServerController::failRun() {
    state_ = kFailed;
    stopForwardRenew();
    dropServer();
    home_.natDown();
    if (awake_) {
        ports_.keepAwake.end();
        awake_ = false;
    }
    notify();
}

void ServerController::stopServer() {
    // Read before state_ changes, since the NAT is taken down only when a server was starting or
    // running.
    const bool wasActive = state_ == kStarting || state_ == kRunning;
    // Stopped first, so the coming exit of the process is not taken as a failure.
    state_ = kStopped;
    stopForwardRenew();
    dropServer();
    // Runs even when nothing was active, which also clears a server left over from an earlier
    // daemon.
    killStaleServers();
    if (wasActive) home_.natDown();
    if (awake_) {
        ports_.keepAwake.end();
        awake_ = false;
    }
    // By now the state is stopped, so shouldRun is saved as 0 and a restarted daemon leaves the
    // server off.
    persist();
    notify();
}

// Works in any state; the choice is saved even while the server is stopped.
void ServerController::setLANAccess(int mode, const std::string& ownerCN) {
    home_.setLANAccess(mode, ownerCN, state_ == kStarting || state_ == kRunning);
    persist();
    notify();
}

StatusInfo ServerController::statusInfo() {
    StatusInfo info;
    info.state = state_;
    info.configured = configured_;
    info.portForward = portForward_.empty() ? "unknown" : portForward_;
    info.port = port_;
    info.lanAccess = home_.lanAccess();
    if (server_ && server_->running()) info.pid = server_->pid();
    // Asked only while running, because each count opens a socket and may wait on its time-outs.
    // The notice sent on reaching the running state pays this cost too.
    if (state_ == kRunning) info.clients = ports_.clients.connectedClients();
    if (!lastError_.empty()) info.lastError = lastError_;
    return info;
}

void ServerController::notify() {
    // The status is built at this moment, so callers must finish changing fields such as state_
    // and lastError_ before they notify.
    if (delegate_) delegate_->serverControllerDidChangeState(state_, statusInfo());
}

}  // namespace kova::daemon
