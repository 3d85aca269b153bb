#include "ipc/IpcServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "core/LogText.h"
#include "ipc/Frame.h"
#include "ipc/UnixSocket.h"

namespace kova::ipc {

namespace {
// Output a slow peer may leave unread before it is dropped.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// Bytes read from one peer per loop turn, so one busy peer cannot starve others.
constexpr std::size_t kReadBudget = 256 * 1024;
// How long the listener rests when no descriptor is left even to shed a peer.
constexpr auto kListenerPause = std::chrono::seconds(1);
// Refusals of one kind are logged at most this often.
constexpr auto kRefusalLogInterval = std::chrono::seconds(1);
// A closed connection that held this much input is followed by a malloc_trim, so
// a burst of large frames does not keep the memory for the life of the process.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

const SystemClock& systemClock() {
    static const SystemClock clock;
    return clock;
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Caps lowered to what the descriptor limit allows: half the free descriptors
// for peers, half of those for one user.
std::pair<std::size_t, std::size_t> effectiveCaps(const IpcServerLimits& limits) {
    std::size_t total = limits.maxConnections;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        const std::size_t open = openDescriptorCount();
        const std::size_t soft = static_cast<std::size_t>(rl.rlim_cur);
        const std::size_t spare = soft > open ? soft - open : 0;
        total = std::min(total, spare / 2);
    }
    total = std::max<std::size_t>(total, 1);
    const std::size_t perUser =
        std::max<std::size_t>(1, std::min(limits.maxConnectionsPerUser, total / 2));
    return {total, perUser};
}
}  // namespace

// The state shared by the server thread and its connections.
class ServerLoop : public std::enable_shared_from_this<ServerLoop> {
  public:
    ServerLoop(FileDescriptor listener, const IpcServerOptions& options, IpcServerHandler& handler,
               SystemLog& log)
        : listener_(std::move(listener)),
          wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          reserve_(openReserve()),
          options_(options),
          handler_(handler),
          log_(log),
          clock_(options.clock ? *options.clock : systemClock()) {
        std::tie(connectionCap_, userCap_) = effectiveCaps(options.limits);
    }

    std::size_t connectionCap() const { return connectionCap_; }
    std::size_t userCap() const { return userCap_; }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
    }
    void requestStop() {
        running_.store(false);
        wake();
    }
    void run();
    // After run() returned: closes what is left.
    void closeAll();

  private:
    struct Peer {
        std::shared_ptr<ServerConnection> connection;
        FrameReader reader;
        bool wantsWrite = false;
        // When the frame now being received began; none between frames.
        std::optional<SteadyTime> frameStarted;
    };
    struct Throttle {
        std::optional<SteadyTime> lastLogged;
        unsigned long suppressed = 0;
    };

    static FileDescriptor openReserve() {
        return FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    void acceptPeers();
    // Out of descriptors: drops one pending peer through the reserve descriptor.
    // Failed when that was not possible and the listener must rest.
    enum class Shed { Dropped, NonePending, Failed };
    Shed shedPendingPeer();
    // False when the peer must be closed.
    bool readFrom(Peer& peer);
    void closeOverdue(SteadyTime now);
    int pollTimeoutMs(SteadyTime now) const;
    void finish(Peer& peer);
    // Every line is escaped: peer values (a program path) may hold line breaks.
    void log(const std::string& line) {
        log_.write(escapeControlCharacters(options_.logPrefix + line));
    }
    void logThrottled(const std::string& kind, const std::string& line);
    static std::string pidText(const PeerCredentials& peer) {
        return "pid " + std::to_string(peer.pid);
    }

    FileDescriptor listener_;
    FileDescriptor wake_;
    FileDescriptor reserve_;
    const IpcServerOptions& options_;
    IpcServerHandler& handler_;
    SystemLog& log_;
    const Clock& clock_;
    std::size_t connectionCap_ = 0;
    std::size_t userCap_ = 0;
    std::atomic<bool> running_{true};
    std::vector<std::unique_ptr<Peer>> peers_;
    std::map<uid_t, std::size_t> peersPerUser_;
    std::size_t bufferedInput_ = 0;
    std::optional<SteadyTime> listenerPausedUntil_;
    std::map<std::string, Throttle> throttles_;
    bool trimWanted_ = false;
};

ServerConnection::ServerConnection(int fd, PeerCredentials peer, std::shared_ptr<ServerLoop> loop)
    : fd_(fd), peer_(std::move(peer)), loop_(loop) {}

ServerConnection::~ServerConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void ServerConnection::reply(std::uint64_t requestId, Json values) {
    send(Reply{requestId, std::move(values)});
}

void ServerConnection::push(const std::string& operation, Json arguments) {
    send(Push{operation, std::move(arguments)});
}

void ServerConnection::close() {
    closeRequested_.store(true);
    if (auto loop = loop_.lock()) loop->wake();
}

void ServerConnection::send(const Message& message) {
    auto frame = encodeMessage(message);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!open_.load() || fd_ < 0) return;
        if (!frame || outgoing_.size() + frame->size() > kMaxQueuedBytes) {
            closeRequested_.store(true);
            wake = true;
        } else {
            outgoing_ += *frame;
            if (!flushLocked()) closeRequested_.store(true);
            wake = !outgoing_.empty() || closeRequested_.load();
        }
    }
    if (wake) {
        if (auto loop = loop_.lock()) loop->wake();
    }
}

bool ServerConnection::flushLocked() {
    while (!outgoing_.empty() && fd_ >= 0) {
        const ssize_t n =
            ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        outgoing_.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

void ServerLoop::run() {
    std::vector<pollfd> fds;
    while (running_.load()) {
        SteadyTime now = clock_.now();
        if (listenerPausedUntil_ && now >= *listenerPausedUntil_) listenerPausedUntil_.reset();
        const bool listening = !listenerPausedUntil_;
        fds.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        // A resting listener stays in the set without events, keeping the indices.
        fds.push_back({listener_.get(), static_cast<short>(listening ? POLLIN : 0), 0});
        for (auto& p : peers_) {
            short events = POLLIN;
            {
                std::lock_guard lock(p->connection->mutex_);
                p->wantsWrite = !p->connection->outgoing_.empty();
            }
            if (p->wantsWrite) events |= POLLOUT;
            fds.push_back({p->connection->fd_, events, 0});
        }
        if (::poll(fds.data(), fds.size(), pollTimeoutMs(now)) < 0) {
            if (errno == EINTR) continue;
            log("poll failed, server stopping");
            return;
        }
        if (fds[0].revents) {
            std::uint64_t count;
            while (::read(wake_.get(), &count, sizeof(count)) > 0) {
            }
        }
        if (!running_.load()) return;

        // Peers accepted below are polled from the next turn on.
        const std::size_t polled = peers_.size();
        for (std::size_t i = 0; i < polled; ++i) {
            Peer& p = *peers_[i];
            const short rev = fds[i + 2].revents;
            bool keep = !p.connection->closeRequested_.load();
            if (keep && (rev & (POLLIN | POLLHUP | POLLERR))) keep = readFrom(p);
            if (keep && (rev & POLLOUT)) {
                std::lock_guard lock(p.connection->mutex_);
                keep = p.connection->flushLocked();
            }
            if (!keep || p.connection->closeRequested_.load()) finish(p);
        }
        now = clock_.now();
        closeOverdue(now);
        std::erase_if(peers_, [](const auto& p) { return !p->connection->isOpen(); });
        if (trimWanted_) {
            ::malloc_trim(0);
            trimWanted_ = false;
        }
        if (listening && (fds[1].revents & POLLIN)) acceptPeers();
    }
}

int ServerLoop::pollTimeoutMs(SteadyTime now) const {
    std::optional<SteadyTime> next = listenerPausedUntil_;
    for (const auto& p : peers_) {
        if (!p->frameStarted) continue;
        const SteadyTime due = *p->frameStarted + options_.limits.partialFrameTimeout;
        if (!next || due < *next) next = due;
    }
    if (!next) return -1;
    if (*next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void ServerLoop::closeOverdue(SteadyTime now) {
    for (auto& p : peers_) {
        if (!p->connection->isOpen() || !p->frameStarted) continue;
        if (now - *p->frameStarted < options_.limits.partialFrameTimeout) continue;
        log("closing connection of " + pidText(p->connection->peer_) +
            ": frame not completed in time");
        finish(*p);
    }
}

void ServerLoop::logThrottled(const std::string& kind, const std::string& line) {
    const SteadyTime now = clock_.now();
    Throttle& t = throttles_[kind];
    if (t.lastLogged && now - *t.lastLogged < kRefusalLogInterval) {
        ++t.suppressed;
        return;
    }
    std::string text = line;
    if (t.suppressed > 0) {
        text += " (" + std::to_string(t.suppressed) + " more since the last such line)";
    }
    t.lastLogged = now;
    t.suppressed = 0;
    log(text);
}

void ServerLoop::acceptPeers() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err == EMFILE || err == ENFILE) {
                const Shed shed = shedPendingPeer();
                if (shed == Shed::Dropped) continue;
                if (shed == Shed::NonePending) return;
            }
            // Nothing to shed with, or another failure: rest instead of spinning on
            // a listener that stays readable.
            logThrottled("accept", std::string("accept failed (") + std::strerror(err) +
                                       "), not accepting for a second");
            listenerPausedUntil_ = clock_.now() + kListenerPause;
            return;
        }
        FileDescriptor accepted(fd);
        auto creds = readPeerCredentials(fd);
        if (!creds) {
            logThrottled("refused", "refused peer: " + creds.error().message);
            continue;
        }
        const PeerCredentials& peer = creds.value();
        const std::string why = options_.policy.refusalReason(peer);
        if (!why.empty()) {
            logThrottled("refused", "refused peer " + pidText(peer) + ": " + why);
            continue;
        }
        if (const std::string skipped = PeerPolicy::skippedChecks(peer); !skipped.empty()) {
            logThrottled("unchecked", "peer " + pidText(peer) + ": " + skipped);
        }
        if (peers_.size() >= connectionCap_) {
            logThrottled("capacity", "refused peer " + pidText(peer) + ": too many connections");
            continue;
        }
        std::size_t& ofUser = peersPerUser_[peer.uid];
        if (ofUser >= userCap_) {
            logThrottled("user capacity", "refused peer " + pidText(peer) +
                                              ": too many connections of user " +
                                              std::to_string(peer.uid));
            continue;
        }
        ++ofUser;
        auto entry = std::make_unique<Peer>();
        entry->connection = std::make_shared<ServerConnection>(
            accepted.release(), std::move(creds.value()), shared_from_this());
        auto connection = entry->connection;
        peers_.push_back(std::move(entry));
        handler_.connectionOpened(connection);
    }
}

ServerLoop::Shed ServerLoop::shedPendingPeer() {
    if (!reserve_.valid()) return Shed::Failed;
    reserve_.reset();
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    reserve_ = openReserve();
    if (fd < 0) return err == EAGAIN || err == EWOULDBLOCK ? Shed::NonePending : Shed::Failed;
    logThrottled("descriptors", "out of file descriptors, dropping new connections");
    return reserve_.valid() ? Shed::Dropped : Shed::Failed;
}

bool ServerLoop::readFrom(Peer& peer) {
    auto& conn = *peer.connection;
    char buf[16 * 1024];
    std::size_t budget = kReadBudget;
    while (budget > 0) {
        const ssize_t n = ::recv(conn.fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        const auto got = static_cast<std::size_t>(n);
        if (bufferedInput_ + got > options_.limits.maxBufferedInput) {
            logThrottled("input", "closing connection of " + pidText(conn.peer_) +
                                      ": too much input held across connections");
            return false;
        }
        budget -= std::min(budget, got);
        const std::size_t before = peer.reader.buffered();
        peer.reader.feed(buf, got);
        bufferedInput_ += got;
        bool completed = false;
        std::string body;
        for (;;) {
            const auto status = peer.reader.next(body);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::Oversized) {
                log("closing connection of " + pidText(conn.peer_) + ": frame too large");
                return false;
            }
            completed = true;
            auto message = parseMessage(body);
            const Request* request = message ? std::get_if<Request>(&message.value()) : nullptr;
            if (!request) {
                log("closing connection of " + pidText(conn.peer_) + ": " +
                    (message ? std::string("unexpected message kind") : message.error().message));
                return false;
            }
            handler_.handleRequest(peer.connection, *request);
            if (conn.closeRequested_.load() || !running_.load()) break;
        }
        const std::size_t after = peer.reader.buffered();
        bufferedInput_ = bufferedInput_ - (before + got) + after;
        if (after == 0) {
            peer.frameStarted.reset();
        } else if (completed || !peer.frameStarted) {
            peer.frameStarted = clock_.now();
        }
        if (conn.closeRequested_.load() || !running_.load()) return true;
    }
    return true;
}

void ServerLoop::finish(Peer& peer) {
    auto& conn = *peer.connection;
    if (!conn.isOpen()) return;
    bufferedInput_ -= std::min(bufferedInput_, peer.reader.buffered());
    if (peer.reader.capacity() >= kTrimAfterBytes) trimWanted_ = true;
    peer.reader.release();
    peer.frameStarted.reset();
    if (auto it = peersPerUser_.find(conn.peer_.uid); it != peersPerUser_.end()) {
        if (--it->second == 0) peersPerUser_.erase(it);
    }
    {
        std::lock_guard lock(conn.mutex_);
        conn.open_.store(false);
        if (conn.fd_ >= 0) ::close(conn.fd_);
        conn.fd_ = -1;
        conn.outgoing_.clear();
    }
    handler_.connectionClosed(peer.connection);
}

void ServerLoop::closeAll() {
    for (auto& p : peers_) finish(*p);
    peers_.clear();
    listener_.reset();
}

IpcServer::IpcServer(IpcServerOptions options, IpcServerHandler& handler, SystemLog& log)
    : options_(std::move(options)), handler_(handler), log_(log) {}

IpcServer::~IpcServer() {
    stop();
}

std::optional<Error> IpcServer::start() {
    if (loop_) return Error{std::string(kSocketErrorDomain), EALREADY, "server already started"};
    auto listener = listenUnix(options_.socketPath, options_.socketMode, options_.socketGroup);
    if (!listener) return listener.error();
    loop_ = std::make_shared<ServerLoop>(std::move(listener.value()), options_, handler_, log_);
    thread_ = std::thread([loop = loop_] { loop->run(); });
    return std::nullopt;
}

void IpcServer::recheckDeadlines() {
    if (loop_) loop_->wake();
}

std::size_t IpcServer::connectionCap() const {
    return loop_ ? loop_->connectionCap() : 0;
}

std::size_t IpcServer::connectionCapPerUser() const {
    return loop_ ? loop_->userCap() : 0;
}

void IpcServer::stop() {
    if (!loop_) return;
    loop_->requestStop();
    if (thread_.joinable()) thread_.join();
    loop_->closeAll();
    loop_.reset();
    ::unlink(options_.socketPath.c_str());
}

}  // namespace kova::ipc
