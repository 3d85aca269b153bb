/*
 * Runs one OpenVPN process and its management channel from a single thread that polls three
 * descriptors: a wake-up eventfd, the child's pidfd, and either the listening socket or the
 * accepted connection. Other threads never touch the child directly: stop() and the destructor
 * leave a request and wake the loop, while send() writes to the connection or queues until there
 * is one. Received bytes pass through the line reader and the parser to the event handler, and the
 * exit handler is called last.
 */
#include "helper/OpenVpnSession.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace kova::helper {

Result<std::unique_ptr<OpenVpnSession>> OpenVpnSession::start(const SessionSettings& settings,
                                                              SessionHandlers handlers) {
    // Listen before spawning: OpenVPN connects to this socket as a client and must find it there.
    auto listener = ipc::listenUnix(settings.managementSocketPath, 0600);
    if (!listener) return listener.error();
    auto child = OpenVpnChild::spawn({settings.openVpnPath, "--config", settings.configPath},
                                     settings.recordPath);
    if (!child) return child.error();
    return std::unique_ptr<OpenVpnSession>(new OpenVpnSession(
        std::move(child.value()), std::move(listener.value()), std::move(handlers)));
}

OpenVpnSession::OpenVpnSession(OpenVpnChild child, ipc::FileDescriptor listener,
                               SessionHandlers handlers)
    : child_(std::move(child)),
      listener_(std::move(listener)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      handlers_(std::move(handlers)) {
    // Commands that set up the channel; OpenVPN holds until the last one.
    pending_ = "state on\nbytecount 1\nlog on\nhold release\n";
    // Started last, when the members are built and pending_ is filled, because run() uses them at
    // once.
    thread_ = std::thread([this] { run(); });
}

OpenVpnSession::~OpenVpnSession() {
    // Set before the wake-up, so that the woken loop sees it and returns without calling exited.
    // Must not run inside a handler: the thread would join itself.
    destroying_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    // child_'s destructor kills and reaps OpenVPN if it still runs.
}

void OpenVpnSession::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof(one));
}

void OpenVpnSession::send(const std::string& command) {
    // One lock covers the test and the append; otherwise a command could enter pending_ just after
    // run() had flushed it.
    std::lock_guard lock(mutex_);
    if (connection_.valid()) {
        (void)ipc::sendAll(connection_.get(), command + "\n");
    } else {
        pending_ += command + "\n";
    }
}

void OpenVpnSession::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        // The first request fixes the grace: stop(5 s) followed by stop(1 s) still waits 5 s.
        if (!stopGrace_) stopGrace_ = grace;
    }
    wake();
}

void OpenVpnSession::readManagement(bool) {
    char buf[4096];
    while (true) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            // Only this thread replaces or closes connection_, so the copied descriptor stays
            // valid after the lock is released.
            fd = connection_.get();
        }
        if (fd < 0) return;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                std::lock_guard lock(mutex_);
                connection_.reset();
            }
            return;
        }
        // No lock is held here, so a handler may call send() or stop().
        lines_.append(
            std::string_view(buf, static_cast<std::size_t>(n)),
            [this](std::string_view line) { handlers_.event(parseManagementLine(line)); });
    }
}

void OpenVpnSession::run() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> killAt;
    bool terminated = false;
    while (true) {
        int connFd;
        {
            std::lock_guard lock(mutex_);
            connFd = connection_.get();
            if (stopGrace_ && !terminated) {
                terminated = true;
                child_.signal(SIGTERM);
                killAt = Clock::now() + *stopGrace_;
            }
        }
        if (destroying_) return;
        pollfd fds[3] = {{wakeFd_.get(), POLLIN, 0},
                         {child_.pidfd(), POLLIN, 0},
                         {connFd >= 0 ? connFd : listener_.get(), POLLIN, 0}};
        int timeout = -1;
        if (killAt) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - Clock::now());
            // A negative timeout would make poll wait forever, hence the floor of 0.
            timeout = static_cast<int>(std::max<long>(0, left.count()));
        }
        const int r = ::poll(fds, 3, timeout);
        if (r < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            (void)!::read(wakeFd_.get(), &value, sizeof(value));
        }
        if (killAt && Clock::now() >= *killAt) {
            child_.signal(SIGKILL);
            killAt.reset();
        }
        // Any event counts, not just POLLIN: a hang-up must reach recv so that the connection gets
        // closed.
        if (fds[2].revents) {
            if (connFd >= 0) {
                readManagement(false);
            } else {
                ipc::FileDescriptor accepted(
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                ucred cred{};
                socklen_t len = sizeof(cred);
                if (accepted.valid() &&
                    ::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                    cred.pid == child_.pid()) {
                    std::lock_guard lock(mutex_);
                    connection_ = std::move(accepted);
                    (void)ipc::sendAll(connection_.get(), pending_);
                    pending_.clear();
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            // Drain the socket before reaping, so that OpenVPN's last lines are delivered ahead of
            // the exit.
            readManagement(true);
            if (auto status = child_.reap()) {
                handlers_.exited(describeWaitStatus(*status));
                return;
            }
        }
    }
}

}  // namespace kova::helper
