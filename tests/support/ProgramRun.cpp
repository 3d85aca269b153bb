/*
 * Spawns a program directly, with its output sent to files in a temporary directory, then polls
 * until it exits or its time runs out. With files instead of pipes the child needs no reader while
 * it writes, and they are read back once the wait is over. The program's path is argv[0], used
 * without a PATH search, so argv must not be empty.
 */
#include "tests/support/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TempDir.h"

extern char** environ;

namespace kova::test {

namespace {

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment,
                      std::chrono::seconds timeLimit) {
    ProgramRun run;
    TempDir dir;
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");

    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // Inherited variables that the caller overrides are left out, so the child gets one value:
        // with HOME given, the inherited HOME entry is skipped and the new one appended below.
        if (!environment.count(variable.substr(0, variable.find('=')))) {
            variables.push_back(variable);
        }
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken once the vector is complete, since growing it could move the strings and
    // leave the pointers dangling.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Its own process group, so that a script's children can be stopped with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // 0 makes the child's pid its group id, which the kill of -pid below relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return run;
    run.started = true;

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An exit status of 3 gives 3; a child ended by SIGKILL (9) at the deadline gives 128 + 9 =
    // 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = contents(outPath);
    run.err = contents(errPath);
    return run;
}

}  // namespace kova::test
