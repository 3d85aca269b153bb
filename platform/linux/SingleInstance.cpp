/*
 * An flock on a file in a private folder decides which process is the instance; a Unix socket
 * beside it carries requests from later starts. The winner listens on a thread that reads one line
 * per connection, decodes it and posts it to the main queue, where the handler runs. A loser sends
 * its requests one by one and reports them as handed over. The lock must be held before the socket
 * is replaced and released only after listening has ended.
 */
#include "platform/linux/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/Files.h"

namespace kova {

namespace {

constexpr const char* kErrorDomain = "KOVASingleInstance";
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// A peer gets this long to send its line; the running instance may take as long to
// take a request (and a start that has just taken the lock as long to listen).
constexpr int kPeerTimeoutMs = 2000;

// errno is read first because building the message may change it.
Error failure(const std::string& what) {
    const int code = errno;
    return Error{kErrorDomain, code, what + ": " + std::strerror(code)};
}

// An existing folder is accepted only after inspection. lstat() does not follow a link, so a link
// to a good folder is refused, as is mode 0750, since 0750 & 077 is 050.
std::optional<Error> ensurePrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return failure("cannot create " + folder);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return failure("cannot read " + folder);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return Error{kErrorDomain, EPERM, folder + " is not a folder of this user's alone"};
    return std::nullopt;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is kept for the terminating zero: sun_path has 108 bytes on Linux, so 107 is the
    // longest path that fits.
    if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// send() may take only part of the text, so the rest is sent again. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One connection per request; the instance closes it once the request is taken.
std::optional<Error> handOver(const std::string& socketPath, const InstanceRequest& request) {
    const auto address = socketAddress(socketPath);
    if (!address) return Error{kErrorDomain, ENAMETOOLONG, socketPath + " is too long"};
    const std::string line = encodeInstanceRequest(request);
    if (line.empty()) return Error{kErrorDomain, EINVAL, "the request cannot be sent"};
    // Limits only the retries of the connection; the wait for the answer has its own limit of the
    // same length, so a call can take about twice kPeerTimeoutMs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return failure("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
            const bool sent = sendAll(fd, line);
            // Its close says the request was taken.
            char byte = 0;
            pollfd answer{fd, POLLIN, 0};
            // A close makes the socket readable and recv() returns 0, which is why 0 counts as
            // success here.
            const bool taken =
                sent && ::poll(&answer, 1, kPeerTimeoutMs) == 1 && ::recv(fd, &byte, 1, 0) >= 0;
            ::close(fd);
            if (!taken) return Error{kErrorDomain, ETIMEDOUT, "the running KOVA did not answer"};
            return std::nullopt;
        }
        // Kept because close() may overwrite errno, which decides below whether to try again.
        const int reason = errno;
        ::close(fd);
        // The instance has the lock but may not listen yet.
        if ((reason != ECONNREFUSED && reason != ENOENT) ||
            std::chrono::steady_clock::now() > deadline) {
            errno = reason;
            return failure("cannot reach the running KOVA");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// An empty result means the request cannot be written as one line. Paths must be absolute, because
// the receiving instance may have another working directory.
std::string encodeInstanceRequest(const InstanceRequest& request) {
    if (!request.openFile) return "show\n";
    const std::string& path = *request.openFile;
    // The 6 is "open " plus the newline: "/a" becomes the 8 bytes "open /a\n".
    if (path.empty() || path.front() != '/' || path.find('\n') != std::string::npos ||
        path.find('\0') != std::string::npos || path.size() + 6 > kMaxInstanceRequestBytes)
        return {};
    return "open " + path + "\n";
}

// Accepts exactly what the encoder produces: one complete line, with nothing after its newline.
std::optional<InstanceRequest> decodeInstanceRequest(const std::string& line) {
    if (line.empty() || line.back() != '\n' || line.size() > kMaxInstanceRequestBytes)
        return std::nullopt;
    const std::string body = line.substr(0, line.size() - 1);
    if (body.find('\n') != std::string::npos || body.find('\0') != std::string::npos)
        return std::nullopt;
    if (body == "show") return InstanceRequest{};
    // The slash is part of the match, so a relative path is refused; substr(5) drops "open " and
    // keeps the slash.
    if (body.rfind("open /", 0) == 0) return InstanceRequest{body.substr(5)};
    return std::nullopt;
}

// Takes over both descriptors, which the destructor closes. The thread starts in the body, once
// the members it uses from this list are set.
InstanceListener::InstanceListener(int lockFd, int listenFd, MainQueue& queue, Handler handler)
    : lockFd_(lockFd),
      listenFd_(listenFd),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      queue_(queue),
      handler_(std::move(handler)) {
    thread_ = std::thread(&InstanceListener::run, this);
}

// The flag is cleared first, so requests already queued are dropped. The descriptors are closed
// only after the join, as the thread polls them until then.
InstanceListener::~InstanceListener() {
    live_->store(false);
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
    // The lock goes last: a start that takes it next finds no one listening here.
    ::close(lockFd_);
}

void InstanceListener::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, such as a peer that has already left, does not end the listening.
        if (connection < 0) continue;
        // Connections are served one at a time; the deadline in serve() keeps a silent peer from
        // holding up the others for longer than that.
        serve(connection);
        ::close(connection);
    }
}

// Each return leads to the close in run(), which is what the sender waits for.
void InstanceListener::serve(int connection) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The kernel supplies the peer's user id, so it does not depend on anything the peer sends.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::getuid())
        return;
    std::string line;
    char buffer[1024];
    // One deadline for the whole line: a peer sending a byte at a time does not gain more time.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    // The size test bounds memory when no newline comes. The last chunk may pass the limit by up
    // to 1024 bytes, and the decoder then refuses the line.
    while (line.find('\n') == std::string::npos && line.size() <= kMaxInstanceRequestBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd in{connection, POLLIN, 0};
        if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) != 1) return;
        const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    auto request = decodeInstanceRequest(line);
    if (!request) return;
    // Everything is captured by value, because the listener may be destroyed before the job runs.
    queue_.post([live = live_, handler = handler_, request = std::move(*request)] {
        if (live->load()) handler(request);
    });
}

Result<InstanceClaim> claimSingleInstance(const std::string& folder,
                                          const std::vector<InstanceRequest>& requests,
                                          MainQueue& queue, InstanceListener::Handler handler) {
    if (auto error = ensurePrivateFolder(folder)) return *error;
    const std::string lockPath = joinPath(folder, kLockName);
    const std::string socketPath = joinPath(folder, kSocketName);
    // O_CLOEXEC matters for the lock: it belongs to the open file, so a program started from here
    // that inherited the descriptor would keep it held after this process ends.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return failure("cannot open " + lockPath);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(lockFd);
        if (reason != EWOULDBLOCK) {
            errno = reason;
            return failure("cannot lock " + lockPath);
        }
        // Another instance runs: it takes every request, or a window "show".
        std::vector<InstanceRequest> toSend = requests;
        if (toSend.empty()) toSend.push_back(InstanceRequest{});
        for (const auto& request : toSend) {
            // The first failure ends the hand-over; requests sent before it stay delivered.
            if (auto error = handOver(socketPath, request)) return *error;
        }
        InstanceClaim claim;
        claim.handedOver = true;
        return claim;
    }
    // This is the instance. A socket left by one that ended without cleaning up goes.
    const auto address = socketAddress(socketPath);
    if (!address) {
        ::close(lockFd);
        return Error{kErrorDomain, ENAMETOOLONG, socketPath + " is too long"};
    }
    ::unlink(socketPath.c_str());
    // bind() fails on an existing name, hence the unlink before it. Holding the lock means that
    // the name removed was not that of a running instance.
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 ||
        ::bind(listenFd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listenFd, 8) != 0) {
        // Built before the closes, which could change errno.
        Error error = failure("cannot listen on " + socketPath);
        if (listenFd >= 0) ::close(listenFd);
        ::close(lockFd);
        return error;
    }
    InstanceClaim claim;
    // From here the listener owns the lock, so the claim lasts as long as this object.
    claim.listener =
        std::make_unique<InstanceListener>(lockFd, listenFd, queue, std::move(handler));
    return claim;
}

// An unset, empty or relative value gives nothing, leaving the choice to the caller.
std::optional<std::string> defaultInstanceFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    return joinPath(runtime, "kova");
}

}  // namespace kova
