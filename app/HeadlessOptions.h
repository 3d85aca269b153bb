// The command line of the application:
//   kova [--headless] [--email E] [--password-file F] [--api-base URL]... [--quiet]
// Without --headless or --email it opens its windows; with either it runs without them.
// The password comes from the first line of F, else from the KOVA_PASSWORD variable;
// never from the command line, where every user on the machine can read it. The API
// base addresses come from --api-base, else from KOVA_API_BASES, else from the build.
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
    // In route order; empty: the build's addresses.
    std::vector<std::string> apiBases{};
    // No log on standard error, only results and the reasons for failing.
    bool quiet = false;
    bool help = false;
    // The run without windows: --headless, or implied by --email.
    bool headless = false;
};

inline constexpr const char* kHeadlessUsage =
    "usage: kova [--headless] [--email EMAIL [--password-file FILE]] [--api-base URL]...\n"
    "            [--quiet]\n"
    "  Without --headless or --email kova opens its window (and tray icon); without a\n"
    "  display it runs without windows.\n"
    "  --headless      run without windows: with --email sign in, list the ranked\n"
    "                  servers and stop; without it show the cached server list\n"
    "  The password is read from the first line of FILE, else from the KOVA_PASSWORD\n"
    "  environment variable.\n"
    "  --api-base URL  a backend base address (http:// or https://), tried in the order\n"
    "                  given; else the comma-separated KOVA_API_BASES environment\n"
    "                  variable, else the addresses this build was made with\n"
    "  --quiet, -q     no log on standard error\n";

// `args` without the program name; `environmentPassword` is KOVA_PASSWORD's value and
// `environmentBases` KOVA_API_BASES's, if set. Errors carry a message for the user
// (code 2, the usual usage-error status).
[[nodiscard]] Result<HeadlessOptions> parseHeadlessArguments(
    const std::vector<std::string>& args, const std::optional<std::string>& environmentPassword,
    const std::optional<std::string>& environmentBases = std::nullopt);

}  // namespace kova
