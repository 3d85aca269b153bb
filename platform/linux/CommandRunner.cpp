/*
 * Forks and execs a program, learns from a pipe whether the exec worked, then reaps the child and
 * turns its wait status into one outcome.
 */
#include "platform/linux/CommandRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace kova {

CommandOutcome ForkExecRunner::run(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return {};
    // Built before the fork, so the child allocates nothing between fork and exec; the pointers
    // borrow from argv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A pipe closed on exec tells the parent whether the exec itself worked.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) < 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return {};
    }
    if (pid == 0) {
        ::close(status_pipe[0]);
        ::execve(args[0], args.data(),
                 environment_ == Environment::Fixed ? const_cast<char* const*>(kCommandEnvironment)
                                                    : environ);
        const int err = errno;
        [[maybe_unused]] auto n = ::write(status_pipe[1], &err, sizeof(err));
        ::_exit(127);
    }
    ::close(status_pipe[1]);
    int execError = 0;
    ssize_t got;
    // Ends with 0 bytes when a successful exec closes the child's write end, or with a whole int
    // when exec failed. The parent's own write end must be closed by now, or end of file would
    // never come.
    do {
        got = ::read(status_pipe[0], &execError, sizeof(execError));
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    int status = 0;
    // The child is reaped even when its exec failed, so no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof(execError))) return {false, -1};
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    // Death by signal 9 gives 137, as a shell reports it.
    if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status)};
    return {true, -1};
}

}  // namespace kova
