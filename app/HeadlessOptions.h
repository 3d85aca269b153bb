// The command line of the application while it runs without windows:
//   kova [--email E] [--password-file F]
// The password comes from the first line of F, else from the KOVA_PASSWORD variable;
// never from the command line, where every user on the machine can read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"

namespace kova {

struct HeadlessOptions {
    // Both set, or neither (then the run shows what the caches hold).
    std::optional<std::string> email;
    std::optional<std::string> password;
    bool help = false;
};

inline constexpr const char* kHeadlessUsage =
    "usage: kova [--email EMAIL [--password-file FILE]]\n"
    "  The password is read from the first line of FILE, else from the KOVA_PASSWORD\n"
    "  environment variable. Without --email, kova shows the cached server list.\n";

// `args` without the program name; `environmentPassword` is KOVA_PASSWORD's value, if
// set. Errors carry a message for the user (code 2, the usual usage-error status).
[[nodiscard]] Result<HeadlessOptions> parseHeadlessArguments(
    const std::vector<std::string>& args, const std::optional<std::string>& environmentPassword);

}  // namespace kova
