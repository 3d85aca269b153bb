// Port: the system tools the daemon drives (nft, conntrack, sysctl, pkill, pgrep),
// run with an argument vector and optional standard input, their standard output
// and standard error collected together. Blocking; called on the controller's queue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::daemon {

struct CommandResult {
    int status =
        -1;  // exit status (128 + signal); -1 when no process started, 127 when exec failed
    std::string output;  // standard output and error together, trimmed at both ends
};

class SystemCommands {
  public:
    virtual ~SystemCommands() = default;
    // argv[0] is an absolute path; `input` is written to the program's standard input,
    // which is then closed.
    [[nodiscard]] virtual CommandResult run(const std::vector<std::string>& argv,
                                            std::string_view input = {}) = 0;
};

// fork/exec with the fixed command environment, never through a shell. Output beyond
// a megabyte is read and dropped, so a chatty tool cannot block or bloat the daemon.
class ForkExecSystemCommands final : public SystemCommands {
  public:
    [[nodiscard]] CommandResult run(const std::vector<std::string>& argv,
                                    std::string_view input = {}) override;
};

}  // namespace kova::daemon
