/*
 * Plays the personal-server daemon for clients on a Unix socket. Requests come in on the socket
 * thread and, getVersion apart, are posted to the queue, where the state fields change, the reply
 * is given and the new status is pushed to the open connections. The timers that lead from
 * starting to running and add clients carry the value of run_ they were made under, so one from an
 * earlier run does nothing. connections_ is used from both threads and so has its own mutex.
 */
#include "tools/kova-scripted-server/ScriptedServer.h"

#include <unistd.h>

#include <algorithm>

#include "kova/BuildSettings.h"

namespace kova {

namespace {

// These numbers go to the client as they are, in HostStatus and its "state" field, so changing one
// changes the protocol.
constexpr std::int64_t kStopped = 0;
constexpr std::int64_t kStarting = 1;
constexpr std::int64_t kRunning = 2;
constexpr std::int64_t kLanOwner = 1;
// Far more than a home server carries; the count stops growing there.
constexpr std::int64_t kMostClients = 250;

// This user only, whatever program connects: the peer is no more privileged than we are.
ipc::PeerPolicy thisUserOnly() {
    ipc::PeerPolicy policy;
    policy.allowedUids = {::getuid()};
    policy.checkProgram = false;
    return policy;
}

}  // namespace

ScriptedServer::ScriptedServer(MainQueue& queue, SystemLog& log, ScriptedServerOptions options)
    : queue_(queue), log_(log), options_(std::move(options)) {
    if (options_.version.empty()) options_.version = std::string(build::kBuildNumber);
}

ScriptedServer::~ScriptedServer() {
    stop();
}

std::optional<Error> ScriptedServer::start() {
    if (server_) return std::nullopt;
    ipc::IpcServerOptions serverOptions{options_.socketPath, 0600, thisUserOnly(),
                                        "kova-scripted-server: "};
    // The handler base is private, so the cast has to be made here; inside make_unique the
    // conversion would not compile.
    server_ = std::make_unique<ipc::IpcServer>(std::move(serverOptions),
                                               static_cast<ipc::IpcServerHandler&>(*this), log_);
    if (auto error = server_->start()) {
        // Dropping the failed server lets a later start() try again instead of returning at the
        // first check.
        server_.reset();
        return error;
    }
    return std::nullopt;
}

void ScriptedServer::stop() {
    if (server_) server_->stop();
    server_.reset();
    std::lock_guard lock(connectionsMutex_);
    connections_.clear();
}

void ScriptedServer::configureWithServerBinary(
    const ServerConfigureRequest& request, std::function<void(ServerConfigureReply)> withReply) {
    // The port is copied because `request` is a reference that may be gone when the task runs. The
    // weak pointer owns nothing: a task still queued after destruction finds it expired and
    // touches no member.
    queue_.post([this, alive = std::weak_ptr<int>(alive_), port = request.port,
                 reply = std::move(withReply)] {
        if (!alive.lock()) return;
        log("configure (port " + std::to_string(port) + ")");
        configured_ = true;
        port_ = port;
        portForward_ = options_.portForward;
        reply(ServerConfigureReply{true, portForward_ == "open", std::nullopt});
        push();
    });
}

void ScriptedServer::deconfigure(std::function<void(bool)> withReply) {
    queue_.post([this, alive = std::weak_ptr<int>(alive_), reply = std::move(withReply)] {
        if (!alive.lock()) return;
        log("deconfigure");
        // Makes pending timers stale. The fields are then set directly and not through setState(),
        // so clients get one push with all of them reset.
        ++run_;
        state_ = kStopped;
        clients_ = 0;
        configured_ = false;
        port_ = 0;
        portForward_ = "unknown";
        reply(true);
        push();
    });
}

void ScriptedServer::startServer(std::function<void(ServerStartReply)> withReply) {
    queue_.post([this, alive = std::weak_ptr<int>(alive_), reply = std::move(withReply)] {
        if (!alive.lock()) return;
        if (!configured_) {
            reply(ServerStartReply{false, "not configured"});
            return;
        }
        log("startServer");
        // If this start is run 1, a stop makes it 2, and the timer still holding 1 fails the check
        // below, so it cannot set a stopped server running. A start while running begins again at
        // state 1 with no clients.
        const unsigned long run = ++run_;
        clients_ = 0;
        reply(ServerStartReply{true, std::nullopt});
        setState(kStarting);
        queue_.postAfter(options_.runningAfter, [this, alive, run] {
            if (!alive.lock() || run != run_ || state_ != kStarting) return;
            // A chosen count of 300 becomes 250, and -5 becomes 0.
            clients_ = std::clamp<std::int64_t>(options_.clients, 0, kMostClients);
            setState(kRunning);
            scheduleNextClient(run);
        });
    });
}

void ScriptedServer::scheduleNextClient(unsigned long run) {
    // Each timer adds one client and sets the next timer, so the chain ends here at 250, after
    // that count has been pushed.
    if (options_.clientEvery <= Duration::zero() || clients_ >= kMostClients) return;
    queue_.postAfter(options_.clientEvery, [this, alive = std::weak_ptr<int>(alive_), run] {
        if (!alive.lock() || run != run_ || state_ != kRunning) return;
        ++clients_;
        log("clients " + std::to_string(clients_));
        push();
        scheduleNextClient(run);
    });
}

void ScriptedServer::stopServer(std::function<void(bool)> withReply) {
    queue_.post([this, alive = std::weak_ptr<int>(alive_), reply = std::move(withReply)] {
        if (!alive.lock()) return;
        log("stopServer");
        ++run_;
        clients_ = 0;
        reply(true);
        setState(kStopped);
    });
}

void ScriptedServer::setLANAccess(std::int64_t mode, const std::string& ownerCN,
                                  std::function<void(bool)> withReply) {
    queue_.post(
        [this, alive = std::weak_ptr<int>(alive_), mode, ownerCN, reply = std::move(withReply)] {
            if (!alive.lock()) return;
            log("setLANAccess " + std::to_string(mode));
            // As the real daemon: an unknown mode means "owner", an empty name keeps the owner.
            lanAccess_ = mode >= 0 && mode <= 2 ? mode : kLanOwner;
            if (!ownerCN.empty()) ownerCN_ = ownerCN;
            reply(true);
            push();
        });
}

void ScriptedServer::getHostStatus(std::function<void(HostStatus)> withReply) {
    queue_.post([this, alive = std::weak_ptr<int>(alive_), reply = std::move(withReply)] {
        if (alive.lock()) reply(status());
    });
}

void ScriptedServer::getVersion(std::function<void(std::string)> withReply) {
    // Answered on the calling thread: the text is settled in the constructor and not changed
    // later, so it needs no queue.
    withReply(options_.version);
}

HostStatus ScriptedServer::status() const {
    Json info = Json::object();
    info["state"] = state_;
    info["configured"] = configured_;
    info["portForward"] = portForward_;
    info["port"] = port_;
    info["lanAccess"] = lanAccess_;
    // In the other states the key is missing, not 0.
    if (state_ == kRunning) info["clients"] = clients_;
    return HostStatus{state_, std::move(info)};
}

void ScriptedServer::setState(std::int64_t state) {
    state_ = state;
    log("host state -> " + std::to_string(state));
    push();
}

void ScriptedServer::push() {
    const HostStatus now = status();
    std::vector<std::shared_ptr<ipc::ServerConnection>> open;
    {
        std::lock_guard lock(connectionsMutex_);
        // Sending works on a copy, outside the lock, so it does not hold up connectionOpened() and
        // connectionClosed(); the shared pointers keep the connections alive meanwhile.
        open = connections_;
    }
    for (auto& c : open) ServerCallbackProxy(c).hostStateDidChange(now.state, now.info);
}

void ScriptedServer::connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) {
    {
        std::lock_guard lock(connectionsMutex_);
        // Added before the task below is posted, so a change in between also reaches the new
        // client; it may get the same state twice but misses none.
        connections_.push_back(c);
    }
    // A new connection learns the present state without asking, as from the real daemon.
    queue_.post([this, alive = std::weak_ptr<int>(alive_), c] {
        if (!alive.lock()) return;
        const HostStatus now = status();
        ServerCallbackProxy(c).hostStateDidChange(now.state, now.info);
    });
}

void ScriptedServer::connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) {
    std::lock_guard lock(connectionsMutex_);
    std::erase(connections_, c);
}

void ScriptedServer::handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                                   const ipc::Request& request) {
    // The methods reached through this call post their work to the queue, so a reply may come
    // after it has returned.
    if (auto error = dispatchServerRequest(*this, c, request)) {
        log("Request refused: " + error->message);
    }
}

}  // namespace kova
