// Runs a program with an argument vector (never through a shell) and reports how
// it ended. Blocking; call it off the main queue.
//
// The program is named by absolute path, never looked up in PATH. System tools
// run with a fixed environment (kCommandEnvironment), so a caller's PATH or
// LD_PRELOAD never decides what runs as root; only hand-offs to the user's own
// desktop (opening a page) keep the session's environment, which they need.
#pragma once

#include <string>
#include <vector>

namespace kova {

// The whole environment of every command and supervised service.
inline constexpr const char* kCommandEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                      "LC_ALL=C", nullptr};

struct CommandOutcome {
    bool started = false;  // the program could be executed
    int exitStatus = -1;   // its exit code, or 128 + signal number
};

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // argv[0] must be an absolute path; anything else is not started.
    [[nodiscard]] virtual CommandOutcome run(const std::vector<std::string>& argv) = 0;
};

// fork/exec with the standard descriptors inherited and all others closed on exec.
class ForkExecRunner final : public CommandRunner {
  public:
    enum class Environment { Fixed, Session };
    explicit ForkExecRunner(Environment environment = Environment::Fixed)
        : environment_(environment) {}
    [[nodiscard]] CommandOutcome run(const std::vector<std::string>& argv) override;

  private:
    Environment environment_;
};

}  // namespace kova
