/*
 * Starts a program with fork and exec and learns before returning whether it began. launch() waits
 * on a pipe that either closes at exec or brings the child's errno; on an error return no child is
 * left and onExit is not called. After a success a detached thread waits for the exit, marks the
 * shared state and calls onExit, while the returned handle reads that state and sends the signal.
 */
#include "daemon/ChildServerLauncher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/CommandRunner.h"

namespace kova::daemon {
namespace {

// Held by both the handle and the watcher thread, so the descriptor is closed when the last of
// them lets go.
struct Shared {
    ~Shared() {
        if (pidfd >= 0) ::close(pidfd);
    }
    pid_t pid = 0;
    int pidfd = -1;  // names this process even after its id is reaped and reused
    std::atomic<bool> exited{false};
};

class ChildProcess final : public ServerProcess {
  public:
    explicit ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    pid_t pid() const override { return shared_->pid; }
    bool running() const override { return !shared_->exited.load(); }
    // Through the process descriptor, so the signal reaches our child or nobody.
    void terminate() override {
        if (!shared_->exited.load() && shared_->pidfd >= 0) {
            ::syscall(SYS_pidfd_send_signal, shared_->pidfd, SIGTERM, nullptr, 0U);
        }
    }

  private:
    std::shared_ptr<Shared> shared_;
};

Error launchError(int err) {
    return Error{"POSIX", err, std::strerror(err)};
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> ChildServerLauncher::launch(
    const ServerLaunch& launch, std::function<void(int status)> onExit) {
    if (launch.executable.empty() || launch.executable.front() != '/') return launchError(EINVAL);
    std::vector<std::string> argv{launch.executable};
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> args;
    // Built before fork(), since allocating in the child of a threaded process can deadlock on a
    // lock another thread held. The pointers aim into the strings of argv, which must not change
    // from here on.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string dir = launch.workingDirectory;
    // The child reports a failed chdir or exec through a pipe closed on exec.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) < 0) return launchError(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return launchError(err);
    }
    if (pid == 0) {
        ::close(status_pipe[0]);
        sigset_t none;
        // The signal mask survives exec, so a SIGTERM blocked in the calling thread would stay
        // blocked in the server.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        int err = 0;
        if (::chdir(dir.c_str()) == 0) {
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(args[0], args.data(), const_cast<char* const*>(kCommandEnvironment));
        }
        // Reached when chdir or exec failed. The close_range call marks descriptors instead of
        // closing them, so the pipe can still carry the error.
        err = errno;
        [[maybe_unused]] auto n = ::write(status_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(status_pipe[1]);
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(status_pipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    // A whole int is the child's errno; end of file, 0 bytes, means that exec succeeded and closed
    // the pipe. The failed child is reaped here because no watcher exists yet.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return launchError(childError);
    }
    auto shared = std::make_shared<Shared>();
    shared->pid = pid;
    // Opened before the watcher starts, so nothing here has reaped the child and its id still
    // names it. Without a descriptor terminate() does nothing.
    shared->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (shared->pidfd >= 0) ::fcntl(shared->pidfd, F_SETFD, FD_CLOEXEC);
    std::thread([shared, onExit = std::move(onExit)] {
        int status = 0;
        while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Set before the callback, so running() is already false when onExit runs.
        shared->exited.store(true);
        // Called on the watcher thread. Exit code 3 is passed as 3, and death by SIGTERM (15) as
        // 143.
        onExit(WIFEXITED(status)     ? WEXITSTATUS(status)
               : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                     : -1);
    }).detach();
    return std::unique_ptr<ServerProcess>(std::make_unique<ChildProcess>(shared));
}

}  // namespace kova::daemon
