/*
 * Runs a tool to its end and returns its exit status with its trimmed output, standard error mixed
 * in. After fork and exec, one poll loop feeds the input and collects the output until the tool's
 * side closes; then the child is reaped. The call blocks the calling thread throughout and sets no
 * time limit.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "daemon/SystemCommands.h"
#include "platform/linux/CommandRunner.h"

namespace kova::daemon {
namespace {

// Tested before each append, so the kept text can pass it by up to one read less a byte. Output
// beyond it is still read and dropped, or the tool would block on a full pipe.
constexpr std::size_t kOutputLimit = 1 << 20;

std::string trimmed(const std::string& s) {
    constexpr const char* kSpace = " \t\r\n";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as closed, so a second call does nothing and the poll loop can test for
    // it.
    fd = -1;
}

// A tool that exits before reading all its input must not take the daemon down with
// SIGPIPE: the signal is held for this thread during the write and discarded.
ssize_t writeWithoutSigpipe(int fd, std::string_view data) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const ssize_t n = ::write(fd, data.data(), data.size());
    const int err = errno;
    // The failed write left SIGPIPE pending on this thread. It is taken off here with a zero
    // timeout, because restoring the old mask would otherwise deliver it.
    if (n < 0 && err == EPIPE) {
        const timespec zero{};
        while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The caller tells EAGAIN from real failures by errno, which the calls in between may have
    // changed.
    errno = err;
    return n;
}

}  // namespace

CommandResult ForkExecSystemCommands::run(const std::vector<std::string>& argv,
                                          std::string_view input) {
    // No PATH search is made, so the program must be an absolute path. This and a failed pipe or
    // fork give a default CommandResult; a failed exec shows up as status 127.
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return {};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) < 0) return {};
    if (::pipe2(out, O_CLOEXEC) < 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return {};
    }
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), const_cast<char* const*>(kCommandEnvironment));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    int writeFd = in[1];
    int readFd = out[0];
    // With no input the pipe closes at once, so a tool that reads gets end of file. Otherwise
    // writes must not block: a large input goes in pieces as the pipe drains, while output is
    // still being read.
    if (input.empty())
        closeIfOpen(writeFd);
    else
        ::fcntl(writeFd, F_SETFL, O_NONBLOCK);
    std::string output;
    // Input and output together: a tool that answers while it reads cannot fill
    // one pipe while the daemon waits on the other.
    while (readFd >= 0) {
        pollfd fds[2] = {{readFd, POLLIN, 0}, {writeFd, POLLOUT, 0}};
        const nfds_t count = writeFd >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = writeWithoutSigpipe(writeFd, input);
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            // EAGAIN and EINTR leave the rest for the next round. Another error, such as EPIPE
            // from a tool that stopped reading, gives up on the input; once all is written,
            // closing tells the tool that its input has ended.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
                closeIfOpen(writeFd);
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (output.size() < kOutputLimit) output.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The loop can end with input unsent. Closing before waitpid() matters, since a tool still
    // reading would otherwise wait for more while this thread waits for it to exit.
    closeIfOpen(writeFd);
    closeIfOpen(readFd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CommandResult result;
    // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.output = trimmed(output);
    return result;
}

}  // namespace kova::daemon
