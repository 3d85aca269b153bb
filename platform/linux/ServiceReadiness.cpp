/*
 * A service is identified by the process behind its socket, not by a report from a manager.
 * Readiness is polled by connecting and comparing the peer's process id with the earlier one;
 * stopping works on a pidfd, whose exit can be waited for even when the process is not a child.
 */
#include "platform/linux/ServiceReadiness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <climits>
#include <thread>

#include "ipc/UnixSocket.h"

namespace kova {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// A pidfd becomes readable when its process ends, so poll() returning 1 means exit and 0 means the
// time ran out.
bool waitForExit(int pidfd, std::chrono::milliseconds timeout) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return rc == 1;
}

}  // namespace

std::optional<pid_t> socketListenerPid(const std::string& path) {
    auto addr = ipc::makeSocketAddress(path);
    if (!addr) return std::nullopt;
    // Non-blocking: a hung service with a full backlog must not hang the installer.
    ipc::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()),
                  sizeof(sockaddr_un)) != 0) {
        return std::nullopt;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // For a connecting socket the kernel reports the process that called listen(). A pid of 0
    // means it has no number in this PID namespace.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        return std::nullopt;
    }
    return cred.pid;
}

std::optional<pid_t> waitForNewListener(const std::string& path, std::optional<pid_t> previous,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto pid = socketListenerPid(path);
        // With no `previous`, any listener counts.
        if (pid && pid != previous) return pid;
        // Checked after an attempt, so a zero timeout still tries once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void stopServiceProcess(pid_t pid, const std::string& executable, std::chrono::milliseconds grace) {
    // Through a pidfd, so the signal cannot reach a process that took the PID over.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    ipc::FileDescriptor owned(pidfd);
    char target[PATH_MAX];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0) return;
    // readlink() does not terminate its result, so the length comes from `n`.
    const std::string running(target, static_cast<std::size_t>(n));
    if (running != executable && running != executable + " (deleted)") return;
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) return;
    if (waitForExit(pidfd, grace)) return;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    (void)waitForExit(pidfd, std::chrono::seconds(2));
}

}  // namespace kova
