/*
 * Starts programs with posix_spawn, passing on just the argument and environment lists given, and
 * turns the way they end into plain values. ChildProcess keeps one running child: the constructor
 * sets pid_, or -1 when the spawn fails, and waitExit alone reaps the child and stores the result
 * in status_. The other methods consult these two fields, so a pid that was already reaped is not
 * signalled again. commandOutput blocks until a short command ends, and waitFor polls a condition
 * of the caller's.
 */
#include "tests/ui/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace kova::test {

namespace {

// The result borrows the strings' own buffers, so `strings` must stay alive and unchanged until
// the spawn returns. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment,
                           std::string stderrPath)
    : stderrPath_(std::move(stderrPath)) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    auto args = pointers(argv);
    auto env = pointers(environment);
    if (posix_spawn(&pid_, args[0], &files, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || status_) return;
    signal(SIGTERM);
    if (!waitExit(std::chrono::milliseconds(3000))) {
        signal(SIGKILL);
        waitExit(std::chrono::milliseconds(3000));
    }
}

std::string ChildProcess::errText() const {
    std::string text;
    if (FILE* f = std::fopen(stderrPath_.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The limit is tested after the check, so a limit of 0 still looks at the child once, which
    // running() relies on.
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Kept because a child can be reaped only once; later calls return this value. Exit
            // code 3 gives 3, an end by SIGTERM (15) gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool ChildProcess::running() {
    return pid_ > 0 && !waitExit(std::chrono::milliseconds(0));
}

void ChildProcess::signal(int number) {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<std::string> commandOutput(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The copy on descriptor 1 loses the close-on-exec flag, while the pipe's original ends close
    // in the child.
    posix_spawn_file_actions_adddup2(&files, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    auto args = argv;
    auto env = environment;
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argp[0], &files, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    ::close(pipeFds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        // Read to the end before waiting: a child with more output than the pipe holds would block
        // and never exit.
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace kova::test
