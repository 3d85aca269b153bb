/*
 * Runs a real IPC server whose handler is this object: each request is counted, then either has
 * its connection closed or is dispatched to the operation methods, which pass a ready-made reply
 * through answer(). One mutex guards the script, the counters, the held replies and the connection
 * list, because the test thread changes and reads them while the server thread serves. Replies,
 * pushes and closes happen after the mutex is released. Connection and request events signal a
 * condition variable, on which waitFor() blocks the test thread.
 */
#include "tests/personal_server/FakeDaemon.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace kova::test {

namespace {

// This process's user and executable: the peer every test client is.
ipc::PeerPolicy thisProcess() {
    ipc::PeerPolicy policy;
    policy.allowedUids = {::getuid()};
    char exe[PATH_MAX];
    // readlink does not end the path with a zero byte, so the string below is built from the
    // returned length. If the link can't be read, the list of executables stays empty.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) policy.allowedExecutables.emplace_back(exe, static_cast<std::size_t>(n));
    return policy;
}

}  // namespace

FakeDaemon::FakeDaemon(std::string socketPath) : socketPath_(std::move(socketPath)) {}

FakeDaemon::~FakeDaemon() {
    // Stops the server while the mutex and lists its callbacks use still exist.
    die();
}

bool FakeDaemon::start() {
    // A second start without die() in between keeps the running server and reports success.
    if (server_) return true;
    server_ = std::make_unique<ipc::IpcServer>(
        ipc::IpcServerOptions{socketPath_, 0600, thisProcess(), "fake-daemon: "},
        static_cast<ipc::IpcServerHandler&>(*this), log_);
    // A true result from the server's start means failure. The server is dropped, so a later
    // start() tries again with a new one.
    if (server_->start()) {
        server_.reset();
        return false;
    }
    return true;
}

void FakeDaemon::die() {
    // Done without the mutex, since the connection callbacks lock it themselves.
    if (server_) server_->stop();
    server_.reset();
    std::lock_guard lock(mutex_);
    // Replies still held are discarded unsent. The stall flag, the version and the counters
    // survive, so a daemon started again keeps its script and goes on counting.
    held_.clear();
    connections_.clear();
}

void FakeDaemon::setVersion(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
}

void FakeDaemon::setStalled(bool stalled) {
    std::lock_guard lock(mutex_);
    // Clearing the flag lets later replies through but leaves those already held where they are;
    // only releaseStalled() sends them.
    stalled_ = stalled;
}

void FakeDaemon::releaseStalled() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
        // Takes the replies out under the lock and sends them after it, so sending never happens
        // with the mutex held.
        held.swap(held_);
    }
    for (auto& send : held) send();
}

void FakeDaemon::setDropOnRequest(bool drop) {
    std::lock_guard lock(mutex_);
    dropOnRequest_ = drop;
}

void FakeDaemon::pushState(std::int64_t state, Json info) {
    std::vector<std::shared_ptr<ipc::ServerConnection>> open;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, so connections may open or close while the push goes out.
        open = connections_;
    }
    for (auto& c : open) ServerCallbackProxy(c).hostStateDidChange(state, info);
}

int FakeDaemon::requests(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto found = requests_.find(operation);
    return found == requests_.end() ? 0 : found->second;
}

int FakeDaemon::connectionsOpened() const {
    std::lock_guard lock(mutex_);
    return connectionsOpened_;
}

int FakeDaemon::openConnections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
}

std::optional<ServerLANAccessRequest> FakeDaemon::lastLANAccess() const {
    std::lock_guard lock(mutex_);
    return lastLANAccess_;
}

bool FakeDaemon::waitFor(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // `done` usually calls requests() or another getter, and those lock the same non-recursive
        // mutex, so it has to be free during the call. wait_for expects it locked again on return.
        lock.unlock();
        const bool ok = done();
        lock.lock();
        return ok;
    });
}

void FakeDaemon::answer(std::function<void()> send) {
    {
        std::lock_guard lock(mutex_);
        // The check and the queuing share one lock, so a release on the test thread can't slip
        // between them and leave this reply behind.
        if (stalled_) {
            held_.push_back(std::move(send));
            return;
        }
    }
    send();
}

void FakeDaemon::configureWithServerBinary(const ServerConfigureRequest&,
                                           std::function<void(ServerConfigureReply)> withReply) {
    answer([withReply] { withReply(ServerConfigureReply{true, true, std::nullopt}); });
}

void FakeDaemon::deconfigure(std::function<void(bool)> withReply) {
    answer([withReply] { withReply(true); });
}

void FakeDaemon::startServer(std::function<void(ServerStartReply)> withReply) {
    answer([withReply] { withReply(ServerStartReply{true, std::nullopt}); });
}

void FakeDaemon::stopServer(std::function<void(bool)> withReply) {
    answer([withReply] { withReply(true); });
}

void FakeDaemon::setLANAccess(std::int64_t mode, const std::string& ownerCN,
                              std::function<void(bool)> withReply) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before answering, so the request is visible even while its reply is stalled.
        lastLANAccess_ = ServerLANAccessRequest{mode, ownerCN};
    }
    answer([withReply] { withReply(true); });
}

void FakeDaemon::getHostStatus(std::function<void(HostStatus)> withReply) {
    answer([withReply] { withReply(HostStatus{2, Json{{"state", 2}, {"clients", 1}}}); });
}

void FakeDaemon::getVersion(std::function<void(std::string)> withReply) {
    std::string version;
    {
        std::lock_guard lock(mutex_);
        // Read when the request arrives: a stalled reply carries the version of that moment, not
        // one set later.
        version = version_;
    }
    answer([withReply, version] { withReply(version); });
}

void FakeDaemon::connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) {
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
        // Only ever grows, while the list shrinks as connections close; comparing the two shows a
        // reconnect.
        ++connectionsOpened_;
    }
    changed_.notify_all();
}

void FakeDaemon::connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) {
    {
        std::lock_guard lock(mutex_);
        std::erase(connections_, c);
    }
    changed_.notify_all();
}

void FakeDaemon::handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                               const ipc::Request& request) {
    bool drop = false;
    {
        std::lock_guard lock(mutex_);
        // Counted before a possible drop, so a request that never gets a reply is still seen by
        // the test.
        ++requests_[request.operation];
        drop = dropOnRequest_ && request.operation != kServerOpGetVersion;
    }
    changed_.notify_all();
    if (drop) {
        c->close();
        return;
    }
    (void)dispatchServerRequest(*this, c, request);
}

}  // namespace kova::test
