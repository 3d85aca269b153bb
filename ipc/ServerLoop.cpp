/*
 * Drives all connections from one poll loop. Each turn waits for events, reads and dispatches
 * requests, flushes output, closes overdue peers, erases the closed ones and only then admits new
 * ones. Other threads reach it through the running flag, the connections' close requests and
 * output, and the eventfd that ends the wait. Closing goes through finish(), which leaves the
 * entry in the list until the erase step, so positions stay valid during a turn.
 */
#include "ipc/ServerLoop.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace kova::ipc {

namespace {
// Bytes read from one peer per loop turn, so one busy peer cannot starve others.
constexpr std::size_t kReadBudget = 256 * 1024;

std::string pidText(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid);
}
}  // namespace

ServerLoop::ServerLoop(FileDescriptor listener, const IpcServerOptions& options,
                       IpcServerHandler& handler, SystemLog& log, const Clock& clock)
    : options_(options),
      handler_(handler),
      clock_(clock),
      log_(log, options.logPrefix, clock),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      admission_(std::move(listener), options.policy, options.limits, log_, clock),
      input_(UidShares::capsFor(options.limits.maxBufferedInput,
                                options.limits.maxBufferedInputPerUser)) {}

// Writes add up in the eventfd's counter, so several wakes may cost one turn. The result can be
// ignored: a write refused because the counter is full means a wake is already pending.
void ServerLoop::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
}

void ServerLoop::requestStop() {
    // Cleared before the wake; the other way round, the loop could drain the wake, still see true
    // and go back to sleep.
    running_.store(false);
    wake();
}

void ServerLoop::run() {
    std::vector<pollfd> fds;
    while (running_.load()) {
        SteadyTime now = clock_.now();
        const bool listening = admission_.listening(now);
        fds.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        // A resting listener stays in the set without events, keeping the indices.
        fds.push_back({admission_.listenerFd(), static_cast<short>(listening ? POLLIN : 0), 0});
        // Peer i is polled at index i + 2, so the list must not change until the results have been
        // used.
        for (auto& p : peers_) {
            // POLLOUT is asked for only with output waiting, since an idle socket is nearly always
            // writable and poll would return at once.
            const short events = p->connection->hasOutput() ? (POLLIN | POLLOUT) : POLLIN;
            fds.push_back({p->connection->fd(), events, 0});
        }
        if (::poll(fds.data(), fds.size(), pollTimeoutMs(now)) < 0) {
            if (errno == EINTR) continue;
            log_.write("poll failed, server stopping");
            return;
        }
        if (fds[0].revents) {
            std::uint64_t count;
            // Reading resets the counter; left set, it would make the next poll return
            // immediately.
            while (::read(wake_.get(), &count, sizeof(count)) > 0) {
            }
        }
        if (!running_.load()) return;

        // Peers admitted below are polled from the next turn on.
        const std::size_t polled = peers_.size();
        for (std::size_t i = 0; i < polled; ++i) {
            Peer& p = *peers_[i];
            const short rev = fds[i + 2].revents;
            std::optional<Closure> why;
            bool keep = !p.connection->closeRequested();
            // A hangup or error also goes to serve(), so input that arrived before it is still
            // read and the read itself finds the end.
            if (keep && (rev & (POLLIN | POLLHUP | POLLERR))) {
                why = serve(p);
                keep = !why;
            }
            if (keep && (rev & POLLOUT)) keep = p.connection->flush();
            if (!keep || p.connection->closeRequested()) finish(p, why);
        }
        // The clock is read again because serving the peers took time.
        closeOverdue(clock_.now());
        // Both passes over the peers are done, so entries can go now.
        std::erase_if(peers_, [](const auto& p) { return !p->connection->isOpen(); });
        if (trimWanted_) {
            ::malloc_trim(0);
            trimWanted_ = false;
        }
        // Admission comes last, when the slots of peers closed in this turn are free again.
        if (listening && (fds[1].revents & POLLIN)) admitPending();
    }
}

void ServerLoop::admitPending() {
    const PeerInput::Deadlines deadlines{options_.limits.silentConnectionTimeout,
                                         options_.limits.partialFrameTimeout};
    for (auto& admitted : admission_.acceptPending()) {
        // Copied first, as the credentials are moved into the connection before PeerInput needs
        // the uid.
        const uid_t uid = admitted.peer.uid;
        auto connection = std::make_shared<ServerConnection>(
            admitted.fd.release(), std::move(admitted.peer), weak_from_this());
        peers_.push_back(
            std::make_unique<Peer>(Peer{connection, PeerInput(input_, uid, clock_.now(), deadlines),
                                        std::move(admitted.slot)}));
        handler_.connectionOpened(connection);
    }
}

std::optional<Closure> ServerLoop::serve(Peer& peer) {
    std::size_t budget = kReadBudget;
    std::string body;
    while (budget > 0) {
        const auto read = peer.input.readOnce(peer.connection->fd(), budget, clock_.now());
        if (read.status == PeerInput::Status::Close) return read.closure;
        if (read.status == PeerInput::Status::Drained) break;
        // After a read of 100 KiB, 156 KiB of the 256 are left. What exceeds the budget stays in
        // the socket, and poll reports it again next turn.
        budget -= std::min(budget, read.bytes);
        // Takes all frames the read completed before reading more, so complete requests do not
        // pile up in the reader.
        for (;;) {
            const auto next = peer.input.nextBody(body, clock_.now());
            if (next.status == PeerInput::Status::Close) return next.closure;
            if (next.status == PeerInput::Status::Drained) break;
            if (auto why = dispatch(peer, body)) return why;
            // The handler may have closed the connection or stopped the server; requests already
            // buffered behind this one are then not dispatched.
            if (peer.connection->closeRequested() || !running_.load()) return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<Closure> ServerLoop::dispatch(Peer& peer, const std::string& body) {
    auto message = parseMessage(body);
    const Request* request = message ? std::get_if<Request>(&message.value()) : nullptr;
    // Text that does not parse and a Reply or Push sent by a client both end the connection, with
    // different reasons.
    if (!request) {
        return Closure{"bad frame",
                       message ? std::string("unexpected message kind") : message.error().message};
    }
    handler_.handleRequest(peer.connection, *request);
    return std::nullopt;
}

int ServerLoop::pollTimeoutMs(SteadyTime now) const {
    std::optional<SteadyTime> next = admission_.restingUntil();
    for (const auto& p : peers_) {
        const auto due = p->input.deadline();
        if (due && (!next || *due < *next)) next = due;
    }
    if (!next) return -1;
    if (*next <= now) return 0;
    // Rounded up: 0.4 ms left becomes 1, where 0 would spin until the deadline. The cap keeps the
    // value within int; a longer wait just takes another turn.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void ServerLoop::closeOverdue(SteadyTime now) {
    for (auto& p : peers_) {
        // Peers finished earlier in this turn are still in the list.
        if (!p->connection->isOpen()) continue;
        const auto due = p->input.deadline();
        if (!due || now < *due) continue;
        finish(*p, Closure{"deadline", p->input.overdueReason()});
    }
}

void ServerLoop::finish(Peer& peer, const std::optional<Closure>& why) {
    auto& conn = *peer.connection;
    // Makes a second call harmless, so the handler hears of each close once. It is told after
    // markClosed(), when anything it still sends is dropped.
    if (!conn.isOpen()) return;
    if (why && !why->kind.empty()) {
        log_.throttled(why->kind,
                       "closing connection of " + pidText(conn.peer()) + ": " + why->reason);
    }
    if (peer.input.release()) trimWanted_ = true;
    peer.slot.reset();
    conn.markClosed();
    handler_.connectionClosed(peer.connection);
}

void ServerLoop::closeAll() {
    for (auto& p : peers_) finish(*p, std::nullopt);
    peers_.clear();
    admission_.closeListener();
}

}  // namespace kova::ipc
