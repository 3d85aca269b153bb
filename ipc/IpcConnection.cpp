/*
 * Runs the client end of a Unix socket connection on one background thread, which also runs the
 * callbacks for replies, pushes and failures. call and invalidate change a mailbox under the mutex
 * and wake the thread through an eventfd; run polls that and the socket, reads what arrived, then
 * drains the mailbox. submit connects on demand, numbers a request and files its completion in
 * pending, where receive finds it by the reply's id. A dropped connection fails what is pending
 * and the next request reconnects, while a failed connect or an invalidate is final.
 */
#include "ipc/IpcConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <map>
#include <mutex>

#include "ipc/Frame.h"
#include "ipc/IpcError.h"
#include "ipc/Message.h"
#include "ipc/UnixSocket.h"

namespace kova::ipc {

namespace {
struct Outgoing {
    std::string operation;
    Json arguments;
    IpcConnection::ReplyHandler completion;
};
}  // namespace

// Shared between the owner and the reply thread. Fields under `mutex` are the
// mailbox; the rest belongs to the reply thread alone.
struct IpcConnection::State {
    std::mutex mutex;
    std::deque<Outgoing> outbox;
    bool invalidateRequested = false;
    bool stopping = false;
    EventHandler onInterruption;
    EventHandler onInvalidation;
    PushHandler onPush;
    // Non-blocking, so run can read it until it is empty without hanging.
    FileDescriptor wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

    // Reply thread only.
    std::string path;
    FileDescriptor socket;
    FrameReader reader;
    std::string unsent;
    std::map<std::uint64_t, ReplyHandler> pending;
    // Not reset on reconnect, so a late id from an earlier connection cannot match a newer
    // request.
    std::uint64_t nextId = 0;
    bool invalidated = false;

    // Writes add to the eventfd's counter, so several signals before the thread wakes merge into
    // one wake-up. Nothing is lost by that, as drainMailbox takes the whole outbox.
    void signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof(one));
    }
    void run();
    void drainMailbox();
    void submit(Outgoing out);
    bool flush();
    bool receive();
    void dropConnection();
    void becomeInvalid(bool notify);
    // Copies the handler under the lock so the caller can run it unlocked; the mutex is not
    // recursive, and a handler that used call or a setter while it was held would deadlock.
    EventHandler handler(EventHandler State::*which) {
        std::lock_guard lock(mutex);
        return this->*which;
    }
};

void IpcConnection::State::run() {
    for (;;) {
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {socket.get(), 0, 0}};
        nfds_t count = 1;
        if (socket.valid()) {
            // POLLOUT is requested only while bytes wait, since a socket with free send space
            // counts as writable at once and the loop would spin.
            fds[1].events = static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT));
            count = 2;
        }
        if (::poll(fds, count, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t n;
            while (::read(wake.get(), &n, sizeof(n)) > 0) {
            }
        }
        if (count == 2 && fds[1].revents) {
            bool alive = true;
            // A hang-up goes through receive too, so replies still in the socket's buffer are
            // delivered before recv reports the end.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) alive = receive();
            if (alive && (fds[1].revents & POLLOUT)) alive = flush();
            if (!alive) dropConnection();
        }
        drainMailbox();
        std::lock_guard lock(mutex);
        // Both are needed: after an explicit invalidate alone the thread keeps running, so later
        // calls still get their error.
        if (stopping && invalidated) break;
    }
}

void IpcConnection::State::drainMailbox() {
    std::deque<Outgoing> work;
    bool invalidate = false;
    bool notify = true;
    {
        std::lock_guard lock(mutex);
        work.swap(outbox);
        invalidate = invalidateRequested;
        notify = !stopping;
    }
    // Requests made before the owner let go (the disconnect sent at quit) are written
    // before the connection closes; after an explicit invalidate they fail instead.
    if (!notify) {
        for (auto& out : work) submit(std::move(out));
        work.clear();
        // The result can be ignored, because the destructor sets invalidateRequested along with
        // stopping and the socket is closed just below.
        if (socket.valid() && !unsent.empty()) (void)flush();
    }
    if (invalidate && !invalidated) becomeInvalid(notify);
    for (auto& out : work) submit(std::move(out));
    if (socket.valid() && !unsent.empty() && !flush()) dropConnection();
}

void IpcConnection::State::submit(Outgoing out) {
    if (!invalidated && !socket.valid()) {
        auto fd = connectUnix(path);
        if (fd && setNonBlocking(fd.value().get())) {
            socket = std::move(fd.value());
            // Leftover bytes of a frame cut off by the last disconnect would otherwise be read as
            // the start of the new stream.
            reader = FrameReader();
        } else {
            // A connect that fails ends the connection for good, unlike one lost later; this
            // request then gets its error from the check below.
            becomeInvalid(true);
        }
    }
    if (invalidated) {
        out.completion(invalidError());
        return;
    }
    const std::uint64_t id = ++nextId;
    auto frame = encodeMessage(Request{id, out.operation, std::move(out.arguments)});
    if (!frame) {
        out.completion(Error{std::string(kMessageErrorDomain), 0, "request cannot be encoded"});
        return;
    }
    unsent += *frame;
    pending.emplace(id, std::move(out.completion));
}

bool IpcConnection::State::flush() {
    while (!unsent.empty()) {
        const ssize_t n =
            ::send(socket.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket buffer is not a failure: the rest stays in unsent and goes out once
            // poll reports POLLOUT.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        unsent.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

bool IpcConnection::State::receive() {
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        reader.feed(buf, static_cast<std::size_t>(n));
        std::string body;
        for (;;) {
            const auto status = reader.next(body);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::Oversized) return false;
            auto message = parseMessage(body);
            if (!message) return false;
            if (auto* reply = std::get_if<Reply>(&message.value())) {
                auto it = pending.find(reply->id);
                if (it == pending.end()) continue;  // not ours to answer
                // Taken out of pending before it runs, so a second reply with the same id finds
                // nothing and the completion is not called twice.
                auto completion = std::move(it->second);
                pending.erase(it);
                completion(std::move(reply->values));
            } else if (auto* push = std::get_if<Push>(&message.value())) {
                PushHandler onPushCopy;
                {
                    std::lock_guard lock(mutex);
                    onPushCopy = onPush;
                }
                if (onPushCopy) onPushCopy(push->operation, push->arguments);
            } else {
                return false;  // a service never sends requests
            }
            if (!socket.valid()) return true;
        }
    }
}

void IpcConnection::State::dropConnection() {
    socket.reset();
    unsent.clear();
    // Moved aside so that pending is already empty when the completions run; they all finish
    // before the interruption handler is called.
    auto failed = std::move(pending);
    pending.clear();
    for (auto& [id, completion] : failed) completion(interruptedError());
    if (auto h = handler(&State::onInterruption)) h();
}

void IpcConnection::State::becomeInvalid(bool notify) {
    invalidated = true;
    socket.reset();
    unsent.clear();
    auto failed = std::move(pending);
    pending.clear();
    for (auto& [id, completion] : failed) completion(invalidError());
    if (!notify) return;
    if (auto h = handler(&State::onInvalidation)) h();
}

IpcConnection::IpcConnection(std::string socketPath)
    : socketPath_(std::move(socketPath)), state_(std::make_shared<State>()) {
    state_->path = socketPath_;
    // The thread holds a share of the state and not this, so it can outlive the object when the
    // destructor detaches it.
    worker_ = std::thread([state = state_] { state->run(); });
}

IpcConnection::~IpcConnection() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->invalidateRequested = true;
    }
    state_->signal();
    // Destroyed from one of its own callbacks: the thread finishes on its own.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else if (worker_.joinable()) {
        worker_.join();
    }
}

void IpcConnection::setInterruptionHandler(EventHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->onInterruption = std::move(handler);
}

void IpcConnection::setInvalidationHandler(EventHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->onInvalidation = std::move(handler);
}

void IpcConnection::setPushHandler(PushHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->onPush = std::move(handler);
}

// The push handler stays set; only the two failure handlers are cleared.
void IpcConnection::removeHandlers() {
    std::lock_guard lock(state_->mutex);
    state_->onInterruption = nullptr;
    state_->onInvalidation = nullptr;
}

// Returns before anything is sent. The completion runs later on the reply thread, with the reply's
// values or an error.
void IpcConnection::call(std::string operation, Json arguments, ReplyHandler completion) {
    {
        std::lock_guard lock(state_->mutex);
        state_->outbox.push_back(
            {std::move(operation), std::move(arguments), std::move(completion)});
    }
    state_->signal();
}

void IpcConnection::invalidate() {
    {
        std::lock_guard lock(state_->mutex);
        state_->invalidateRequested = true;
    }
    state_->signal();
}

}  // namespace kova::ipc
