// A program of this machine run as a child for the desktop tests: no shell, its own
// environment, standard error kept in a file; ended (SIGTERM, then SIGKILL) when the
// object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment,
                 std::string stderrPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] std::string errText() const;
    // The exit status once it ended within `limit`; 128 + signal when a signal ended it.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    [[nodiscard]] bool running();
    void signal(int number);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string stderrPath_;
};

// Standard output of a short command (no shell), or none when it failed.
std::optional<std::string> commandOutput(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment);

// Polls `condition` every 50 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace kova::test
