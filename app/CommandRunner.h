// Runs a program with an argument vector (never through a shell) and reports how
// it ended. Blocking; call it off the main queue.
#pragma once

#include <string>
#include <vector>

namespace kova {

struct CommandOutcome {
    bool started = false;  // the program could be executed
    int exitStatus = -1;   // its exit code, or 128 + signal number
};

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // argv[0] is looked up in PATH when it has no '/'.
    [[nodiscard]] virtual CommandOutcome run(const std::vector<std::string>& argv) = 0;
};

// fork/exec with the standard descriptors inherited and all others closed on exec.
class ForkExecRunner final : public CommandRunner {
  public:
    [[nodiscard]] CommandOutcome run(const std::vector<std::string>& argv) override;
};

}  // namespace kova
