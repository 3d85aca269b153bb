// The command line of the application:
//   kova [--headless | --window] [--email E] [--password-file F] [--api-base URL]...
//        [--helper-socket PATH] [--server-socket PATH] [--screenshot-tour FOLDER] [--quiet]
//        [PROFILE]...
//   kova --version
// Without --headless or --email it opens its windows; with either it runs without them,
// unless --window keeps them (the window then signs in with the account given).
// The password comes from the first line of F, else from the KOVA_PASSWORD variable;
// never from the command line, where every user on the machine can read it. The API
// base addresses come from --api-base, else from KOVA_API_BASES, else from the build.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/CatalogueMark.h"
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
    // --version: print the name, version and build number, and stop.
    bool version = false;
    // The run without windows: --headless, or implied by --email unless --window.
    bool headless = false;
    // --window: the windows stay with --email, and the window signs in.
    bool window = false;
    // --helper-socket: a helper already listening there (a scripted one during
    // development) stands for the installed helper.
    std::optional<std::string> helperSocket{};
    // --server-socket: a personal-server daemon already listening there (a scripted one
    // during development) stands for the installed daemon.
    std::optional<std::string> serverSocket{};
    // --screenshot-tour: the window grabs itself into this folder at its main moments,
    // then disconnects and quits.
    std::optional<std::string> screenshotTour{};
    // Profile files to open (".kova", ".ovpn", ".conf"), as given.
    std::vector<std::string> files{};
};

inline constexpr const char* kHeadlessUsage =
    N_("usage: kova [--headless | --window] [--email EMAIL [--password-file FILE]]\n"
       "            [--api-base URL]... [--helper-socket PATH] [--server-socket PATH]\n"
       "            [--screenshot-tour FOLDER] [--quiet] [PROFILE]...\n"
       "       kova --version\n"
       "  Without --headless or --email kova opens its window (and tray icon); without a\n"
       "  display it runs without windows. PROFILE files (.kova, .ovpn, .conf) are offered\n"
       "  for import; when KOVA already runs in this session, they (or the window) go to it.\n"
       "  --headless      run without windows: with --email sign in, list the ranked\n"
       "                  servers and stop; without it show the cached server list\n"
       "  --window        keep the window with --email: the window signs in with it\n"
       "  The password is read from the first line of FILE, else from the KOVA_PASSWORD\n"
       "  environment variable.\n"
       "  --api-base URL  a backend base address (http:// or https://), tried in the order\n"
       "                  given; else the comma-separated KOVA_API_BASES environment\n"
       "                  variable, else the addresses this build was made with\n"
       "  --helper-socket PATH\n"
       "                  use the VPN helper listening on the Unix socket PATH (such as\n"
       "                  kova-scripted-helper) instead of the installed one; it counts as\n"
       "                  installed, so nothing asks to install it\n"
       "  --server-socket PATH\n"
       "                  use the personal-server daemon listening on the Unix socket PATH\n"
       "                  (such as kova-scripted-server) instead of the installed one; it is\n"
       "                  never installed, and its state changes are logged\n"
       "  --screenshot-tour FOLDER\n"
       "                  (windows only) save the windows as PNG files in FOLDER at their\n"
       "                  main moments: signed out, signed in, connecting, connected, with\n"
       "                  moving counters, the server picker open; once connected it\n"
       "                  disconnects, pictures Settings and the personal server and quits\n"
       "                  (status 1 if it got stuck on the way)\n"
       "  --quiet, -q     no log on standard error\n"
       "  --version       print the version and build number and stop\n");

// `args` without the program name; `environmentPassword` is KOVA_PASSWORD's value and
// `environmentBases` KOVA_API_BASES's, if set. Errors carry a message for the user
// (code 2, the usual usage-error status).
[[nodiscard]] Result<HeadlessOptions> parseHeadlessArguments(
    const std::vector<std::string>& args, const std::optional<std::string>& environmentPassword,
    const std::optional<std::string>& environmentBases = std::nullopt);

}  // namespace kova
