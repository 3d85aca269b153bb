// Records every command the daemon runs, with its input, and answers from a table
// keyed by the command line (first matching prefix wins; default: status 0, no output).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "daemon/SystemCommands.h"

namespace kova::daemon::test {

struct RecordedCommand {
    std::vector<std::string> argv;
    std::string input;
};

class FakeSystemCommands final : public SystemCommands {
  public:
    CommandResult run(const std::vector<std::string>& argv, std::string_view input = {}) override {
        calls.push_back({argv, std::string(input)});
        for (const auto& [prefix, result] : answers) {
            if (argv.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), argv.begin())) {
                return result;
            }
        }
        return {0, {}};
    }

    void answer(std::vector<std::string> prefix, CommandResult result) {
        answers.emplace_back(std::move(prefix), std::move(result));
    }
    // The calls whose program is `path`.
    std::vector<RecordedCommand> callsOf(const std::string& path) const {
        std::vector<RecordedCommand> found;
        for (const auto& c : calls) {
            if (!c.argv.empty() && c.argv[0] == path) found.push_back(c);
        }
        return found;
    }

    std::vector<RecordedCommand> calls;
    std::vector<std::pair<std::vector<std::string>, CommandResult>> answers;
};

}  // namespace kova::daemon::test
