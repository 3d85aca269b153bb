#include "ipc/IpcServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "ipc/Frame.h"
#include "ipc/UnixSocket.h"

namespace kova::ipc {

namespace {
// Output a slow peer may leave unread before it is dropped.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// Bytes read from one peer per loop turn, so one busy peer cannot starve others.
constexpr std::size_t kReadBudget = 256 * 1024;
}  // namespace

// The state shared by the server thread and its connections.
class ServerLoop : public std::enable_shared_from_this<ServerLoop> {
  public:
    ServerLoop(FileDescriptor listener, const IpcServerOptions& options, IpcServerHandler& handler,
               SystemLog& log)
        : listener_(std::move(listener)),
          wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          options_(options),
          handler_(handler),
          log_(log) {}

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
    };

    void acceptPeers();
    // False when the peer must be closed.
    bool readFrom(Peer& peer);
    void finish(Peer& peer);
    void log(const std::string& line) { log_.write(options_.logPrefix + line); }

    FileDescriptor listener_;
    FileDescriptor wake_;
    const IpcServerOptions& options_;
    IpcServerHandler& handler_;
    SystemLog& log_;
    std::atomic<bool> running_{true};
    std::vector<std::unique_ptr<Peer>> peers_;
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
        fds.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({listener_.get(), POLLIN, 0});
        for (auto& p : peers_) {
            short events = POLLIN;
            {
                std::lock_guard lock(p->connection->mutex_);
                p->wantsWrite = !p->connection->outgoing_.empty();
            }
            if (p->wantsWrite) events |= POLLOUT;
            fds.push_back({p->connection->fd_, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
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
        std::erase_if(peers_, [](const auto& p) { return !p->connection->isOpen(); });
        if (fds[1].revents & POLLIN) acceptPeers();
    }
}

void ServerLoop::acceptPeers() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) log("accept failed");
            return;
        }
        auto creds = readPeerCredentials(fd);
        if (!creds) {
            log("refused peer: " + creds.error().message);
            ::close(fd);
            continue;
        }
        const std::string why = options_.policy.refusalReason(creds.value());
        if (!why.empty()) {
            log("refused peer pid " + std::to_string(creds.value().pid) + ": " + why);
            ::close(fd);
            continue;
        }
        auto peer = std::make_unique<Peer>();
        peer->connection =
            std::make_shared<ServerConnection>(fd, std::move(creds.value()), shared_from_this());
        auto connection = peer->connection;
        peers_.push_back(std::move(peer));
        handler_.connectionOpened(connection);
    }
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
        budget -= std::min(budget, static_cast<std::size_t>(n));
        peer.reader.feed(buf, static_cast<std::size_t>(n));
        std::string body;
        for (;;) {
            const auto status = peer.reader.next(body);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::Oversized) {
                log("closing connection of pid " + std::to_string(conn.peer_.pid) +
                    ": frame too large");
                return false;
            }
            auto message = parseMessage(body);
            const Request* request = message ? std::get_if<Request>(&message.value()) : nullptr;
            if (!request) {
                log("closing connection of pid " + std::to_string(conn.peer_.pid) + ": " +
                    (message ? std::string("unexpected message kind") : message.error().message));
                return false;
            }
            handler_.handleRequest(peer.connection, *request);
            if (conn.closeRequested_.load() || !running_.load()) return true;
        }
    }
    return true;
}

void ServerLoop::finish(Peer& peer) {
    auto& conn = *peer.connection;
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
    auto listener = listenUnix(options_.socketPath, options_.socketMode);
    if (!listener) return listener.error();
    loop_ = std::make_shared<ServerLoop>(std::move(listener.value()), options_, handler_, log_);
    thread_ = std::thread([loop = loop_] { loop->run(); });
    return std::nullopt;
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
