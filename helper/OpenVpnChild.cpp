/*
 * Starts OpenVPN as a child process, signals and reaps it, and clears up one left by an earlier
 * run. spawn forks, execs and records the process id with its start time. signal and the
 * destructor act on the id only until the child is reaped, because an unreaped id cannot be given
 * to another process. Reaping also removes the record, so a record found later by
 * stopLeftoverOpenVpn points to a run that ended without it, and the start time tells whether the
 * id still means the same process.
 */
#include "helper/OpenVpnChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "core/Files.h"

namespace kova::helper {
namespace {

Error childError(const std::string& text) {
    return Error{"KOVAHelperErrorDomain", 1, text};
}

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot.
std::optional<std::string> startTimeOf(pid_t pid) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The process name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')': in "812 (a) b) S 1", two characters past it is the S, field 3.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t pos = close + 2;  // fields from 3 on
    for (int field = 3; field < 22; ++field) {
        pos = stat->find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    const auto end = stat->find(' ', pos);
    return stat->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

Result<OpenVpnChild> OpenVpnChild::spawn(const std::vector<std::string>& argv,
                                         const std::string& recordPath) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        return childError("OpenVPN must be named by an absolute path");
    }
    // Everything the child needs is built before fork: only async-signal-safe
    // calls run between fork and exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    static char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {kPath, nullptr};
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return childError(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, the death signal would never come; a
        // changed parent id reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        // The signal mask survives exec: a SIGTERM blocked in the forking thread would stay
        // blocked in OpenVPN.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(2, 1);  // OpenVPN's own output joins the helper's log
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execve(args[0], args.data(), env);
        ::_exit(127);
    }
    // Even if the child has already exited, the id is still its own here, since nothing has reaped
    // it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return childError("pidfd_open failed");
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    if (auto start = startTimeOf(pid)) {
        (void)writeFileAtomically(recordPath, std::to_string(pid) + " " + *start + "\n", 0600);
    }
    return OpenVpnChild(pid, pidfd, recordPath);
}

// The source is left with no id, no descriptor and reaped_ true, so its destructor kills, unlinks
// and closes nothing.
OpenVpnChild::OpenVpnChild(OpenVpnChild&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      recordPath_(std::move(other.recordPath_)) {}

OpenVpnChild::~OpenVpnChild() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ::unlink(recordPath_.c_str());
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

void OpenVpnChild::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> OpenVpnChild::reap() {
    if (reaped_) return std::nullopt;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // 0 means still running and -1 an error; neither may mark the child as reaped.
    if (r != pid_) return std::nullopt;
    reaped_ = true;
    ::unlink(recordPath_.c_str());
    return status;
}

bool stopLeftoverOpenVpn(const std::string& recordPath) {
    auto record = readFile(recordPath);
    ::unlink(recordPath.c_str());
    if (!record) return false;
    const auto space = record->find(' ');
    if (space == std::string::npos) return false;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(record->data(), record->data() + space, pid);
    // kill() takes 0 and negative ids as process groups, and 1 is init, so none of these may reach
    // it.
    if (ec != std::errc() || pid <= 1) return false;
    std::string start = record->substr(space + 1);
    while (!start.empty() && (start.back() == '\n' || start.back() == ' ')) start.pop_back();
    auto now = startTimeOf(pid);
    if (!now || *now != start) return false;  // gone, or the id belongs to someone else now
    ::kill(pid, SIGKILL);
    // The process is not this helper's child, so waitpid cannot wait for it; look every 20 ms
    // instead, 100 times at most, about 2 s.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0 && startTimeOf(pid) == start; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace kova::helper
