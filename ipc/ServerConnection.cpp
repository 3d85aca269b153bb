/*
 * Sends messages to one peer without blocking, keeping what the socket does not take in a buffer
 * guarded by the mutex. reply() and push() both end in send(), which appends the frame and tries
 * to write at once; the rest waits for the server loop to call flush(). A failure on a sending
 * thread only sets the close request and wakes the loop, which then closes the socket through
 * markClosed().
 */
#include "ipc/ServerConnection.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace kova::ipc {

namespace {
// Output a slow peer may leave unread before it is dropped.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
}  // namespace

ServerConnection::ServerConnection(int fd, PeerCredentials peer, std::weak_ptr<ServerWaker> waker)
    : fd_(fd), peer_(std::move(peer)), waker_(std::move(waker)) {}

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
    wake();
}

void ServerConnection::wake() {
    if (auto waker = waker_.lock()) waker->wake();
}

void ServerConnection::send(const Message& message) {
    auto frame = encodeMessage(message);
    bool wakeLoop = false;
    {
        std::lock_guard lock(mutex_);
        if (!open_.load() || fd_ < 0) return;
        // A frame that cannot be encoded or queued ends the connection, so the peer is not left
        // waiting for a message that was silently skipped.
        if (!frame || outgoing_.size() + frame->size() > kMaxQueuedBytes) {
            closeRequested_.store(true);
            wakeLoop = true;
        } else {
            outgoing_ += *frame;
            if (!flushLocked()) closeRequested_.store(true);
            wakeLoop = !outgoing_.empty() || closeRequested_.load();
        }
    }
    // Woken outside the lock, as the loop takes the same mutex in hasOutput().
    if (wakeLoop) wake();
}

bool ServerConnection::hasOutput() const {
    std::lock_guard lock(mutex_);
    return !outgoing_.empty();
}

bool ServerConnection::flush() {
    std::lock_guard lock(mutex_);
    return flushLocked();
}

bool ServerConnection::flushLocked() {
    while (!outgoing_.empty() && fd_ >= 0) {
        const ssize_t n =
            ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket buffer is no failure: the bytes stay queued.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        outgoing_.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

void ServerConnection::markClosed() {
    std::lock_guard lock(mutex_);
    open_.store(false);
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the number again, which may belong to another descriptor
    // by then.
    fd_ = -1;
    outgoing_ = std::string();
}

}  // namespace kova::ipc
