/*
 * Plays the VPN helper behind a real IPC server, so client code meets genuine sockets. A request
 * arrives in handleRequest, is dispatched to one of the four protocol operations, which counts it
 * and copies the scripted reply under mutex_, then goes through answer() to be sent or held. The
 * test thread changes the script and reads the counters under the same mutex. That mutex is not
 * recursive, so callbacks, sends and closes run with it released.
 */
#include "tests/support/FakeHelper.h"

#include <unistd.h>
#include <algorithm>
#include <climits>

#include "kova/BuildSettings.h"

namespace kova::test {

// Reports this build's own number until setVersion() changes it, so version checks match by
// default.
FakeHelper::FakeHelper(std::string socketPath, ipc::PeerPolicy policy)
    : socketPath_(std::move(socketPath)),
      policy_(std::move(policy)),
      version_(build::kBuildNumber) {}

FakeHelper::~FakeHelper() {
    die();
}

ipc::PeerPolicy FakeHelper::policyForThisProcess() {
    ipc::PeerPolicy policy;
    policy.allowedUids = {::getuid()};
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the path is built from the returned length. On failure
    // the list of executables stays empty.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) policy.allowedExecutables.emplace_back(exe, static_cast<std::size_t>(n));
    return policy;
}

bool FakeHelper::start() {
    // A second start() while listening is a no-op that reports success.
    if (server_) return true;
    server_ = std::make_unique<ipc::IpcServer>(
        ipc::IpcServerOptions{socketPath_, 0600, policy_, "fake-helper: "},
        static_cast<ipc::IpcServerHandler&>(*this), log_);
    // A true result from the server's start() is an error; the server is dropped so that a later
    // call can try afresh.
    if (server_->start()) {
        server_.reset();
        return false;
    }
    return true;
}

void FakeHelper::die() {
    // Stopped before mutex_ is taken, because connectionClosed() locks it too. Held replies are
    // then discarded, never sent.
    if (server_) server_->stop();
    server_.reset();
    std::lock_guard lock(mutex_);
    held_.clear();
    connections_.clear();
}

void FakeHelper::dropConnections() {
    std::vector<std::shared_ptr<ipc::ServerConnection>> open;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, since closing can lead back to connectionClosed(), which edits
        // connections_.
        open = connections_;
        held_.clear();
    }
    for (auto& c : open) c->close();
}

void FakeHelper::setVersion(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
}

void FakeHelper::setConnectReply(bool ok, std::optional<std::string> message, bool refused) {
    std::lock_guard lock(mutex_);
    connectReply_ = {ok, std::move(message), refused};
}

void FakeHelper::setStatus(std::string status, Json info) {
    std::lock_guard lock(mutex_);
    status_ = {std::move(status), std::move(info)};
}

void FakeHelper::setStalled(bool stalled) {
    std::lock_guard lock(mutex_);
    // Passing false does not send replies already held; releaseStalled() does that.
    stalled_ = stalled;
}

void FakeHelper::releaseStalled() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
        // Swapped out and sent after unlocking: a held disconnect reply calls pushState(), which
        // takes the mutex again.
        held.swap(held_);
    }
    for (auto& send : held) send();
}

void FakeHelper::pushState(int code, Json info) {
    std::vector<std::shared_ptr<ipc::ServerConnection>> open;
    {
        std::lock_guard lock(mutex_);
        open = connections_;
    }
    for (auto& c : open) HelperCallbackProxy(c).vpnStateDidChange(code, info);
}

// `field` is evaluated under the lock, so an expression such as the size of connections_ can be
// passed as well as a plain counter.
#define KOVA_FAKE_COUNTER(name, field) \
    int FakeHelper::name() const {     \
        std::lock_guard lock(mutex_);  \
        return field;                  \
    }
KOVA_FAKE_COUNTER(versionRequests, versionRequests_)
KOVA_FAKE_COUNTER(connectRequests, connectRequests_)
KOVA_FAKE_COUNTER(disconnectRequests, disconnectRequests_)
KOVA_FAKE_COUNTER(statusRequests, statusRequests_)
KOVA_FAKE_COUNTER(connectionsOpened, connectionsOpened_)
KOVA_FAKE_COUNTER(openConnections, static_cast<int>(connections_.size()))
#undef KOVA_FAKE_COUNTER

std::optional<HelperConnectRequest> FakeHelper::lastConnect() const {
    std::lock_guard lock(mutex_);
    return lastConnect_;
}

bool FakeHelper::waitFor(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
        // The condition usually calls the counters above, each of which locks mutex_, so it has to
        // run unlocked.
        lock.unlock();
        const bool ok = done();
        lock.lock();
        if (ok) return true;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            // One last check at the deadline, so a condition that has just become true still
            // counts.
            return done();
        }
    }
}

void FakeHelper::answer(std::function<void()> send) {
    {
        std::lock_guard lock(mutex_);
        if (stalled_) {
            held_.push_back(std::move(send));
            // Emptied explicitly because a moved-from std::function has an unspecified state and
            // is tested below.
            send = nullptr;
        }
    }
    if (send) send();
    // Also signalled when the reply is held: the request has been counted, and a test may be
    // waiting for just that.
    changed();
}

void FakeHelper::connectWithConfig(const std::string& config,
                                   const std::optional<std::string>& username,
                                   const std::optional<std::string>& password, int splitMode,
                                   const std::vector<std::string>& routeCIDRs,
                                   ConnectReplyHandler withReply) {
    HelperConnectReply reply;
    {
        std::lock_guard lock(mutex_);
        ++connectRequests_;
        lastConnect_ = HelperConnectRequest{config, username, password, splitMode, routeCIDRs};
        // The reply is fixed when the request arrives; a later setConnectReply() does not alter
        // one being held.
        reply = connectReply_;
    }
    answer([withReply, reply] { withReply(reply); });
}

void FakeHelper::disconnect(std::function<void(bool)> withReply) {
    std::vector<int> reports;
    {
        std::lock_guard lock(mutex_);
        ++disconnectRequests_;
        reports = downReports_;
    }
    // The reply goes out before the state reports. While stalled, both are held together, and the
    // reports then go to the connections open at release time.
    answer([this, withReply, reports] {
        withReply(true);
        for (int code : reports) pushState(code);
    });
}

void FakeHelper::setDownReportsAfterDisconnect(std::vector<int> codes) {
    std::lock_guard lock(mutex_);
    downReports_ = std::move(codes);
}

void FakeHelper::getStatus(std::function<void(std::string, Json)> withReply) {
    HelperStatusReply reply;
    {
        std::lock_guard lock(mutex_);
        ++statusRequests_;
        reply = status_;
    }
    answer([withReply, reply] { withReply(reply.status, reply.info); });
}

void FakeHelper::getVersion(std::function<void(std::string)> withReply) {
    std::string version;
    {
        std::lock_guard lock(mutex_);
        ++versionRequests_;
        version = version_;
    }
    answer([withReply, version] { withReply(version); });
}

void FakeHelper::connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) {
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
        // Only ever grows, so a reconnect shows up here even when the number of open connections
        // is back at 1.
        ++connectionsOpened_;
    }
    changed();
}

void FakeHelper::handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                               const ipc::Request& request) {
    // A request that cannot be dispatched is written to the log, where a test can find it through
    // log().
    if (auto error = dispatchHelperRequest(*this, c, request)) {
        log_.write("fake-helper: " + error->message);
    }
}

void FakeHelper::connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) {
    {
        std::lock_guard lock(mutex_);
        // Does nothing if die() has already emptied the list.
        std::erase(connections_, c);
    }
    changed();
}

}  // namespace kova::test
