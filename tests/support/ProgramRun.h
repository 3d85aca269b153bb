// Runs a program of this build as a child process, for tests of command lines and
// scripts: no shell, the environment given added to this one's, standard output and
// standard error captured, killed when it outlives its time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kova::test {

struct ProgramRun {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // 128 + signal when killed by one
    std::string out;
    std::string err;
};

[[nodiscard]] ProgramRun runProgram(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& environment = {},
                                    std::chrono::seconds timeLimit = std::chrono::seconds(30));

}  // namespace kova::test
