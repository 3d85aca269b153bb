// The command line of kova-devbackend, parsed and checked before anything starts:
//   kova-devbackend [--scenario FILE] [--port N] [--host ADDRESS] [--allow-non-loopback]
//                   [--downloads DIR] [--echo-port PORT[:SECRET[:BALLAST]]]...
//                   [--server-material DIR] [--newer-version]
// --host takes an IP literal or "localhost" (names never go to a resolver); an address
// outside loopback is refused unless --allow-non-loopback is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/CatalogueMark.h"
#include "core/Error.h"

namespace kova::devbackend {

// A directory server on 127.0.0.1 answered by a kova-echo responder started with the
// same PORT:SECRET:BALLAST.
struct EchoServer {
    int port = 0;
    long long secret = 0;
    long long ballast = 0;
};

struct DevBackendCommand {
    bool help = false;
    std::string scenarioPath;  // the built-in demo scenario unless --scenario
    std::string host = "127.0.0.1";
    int port = 8765;
    bool allowNonLoopback = false;
    std::string downloads;  // empty: the scenario's
    std::vector<EchoServer> echoServers;
    // Where to write the CA, server certificate and key and tls-crypt key an OpenVPN
    // test server for this backend's clients needs; empty: nowhere.
    std::string serverMaterial;
    // Offer an update one patch level above this build, signed with the build's
    // development key.
    bool newerVersion = false;
};

inline constexpr const char* kDevBackendUsage =
    N_("usage: kova-devbackend [--scenario FILE] [--port N] [--host ADDRESS]\n"
       "                       [--allow-non-loopback] [--downloads DIR]\n"
       "                       [--echo-port PORT[:SECRET[:BALLAST]]]... [--server-material DIR]\n"
       "                       [--newer-version]\n"
       "Serves the backend API on this machine for demo runs and manual tests until\n"
       "stopped (Ctrl-C).\n"
       "  --scenario FILE        accounts, servers and replies (JSON; default: the demo)\n"
       "  --port N               TCP port, 0 for any free one (default 8765)\n"
       "  --host ADDRESS         IP address or localhost to listen on (default 127.0.0.1)\n"
       "  --allow-non-loopback   allow --host outside loopback; /debug stays loopback-only\n"
       "  --downloads DIR        the folder served under /api/download/\n"
       "  --echo-port PORT[:SECRET[:BALLAST]]\n"
       "                         add a directory server on 127.0.0.1 at that port\n"
       "  --server-material DIR  write the CA, server certificate and key and tls-crypt\n"
       "                         key an OpenVPN test server for these clients needs\n"
       "  --newer-version        offer an update one patch level above this build\n");

// `args` without the program name. Errors carry code 2 and a message for the user.
// The files named are not looked at here (see checkDevBackendPaths).
[[nodiscard]] Result<DevBackendCommand> parseDevBackendArguments(
    const std::vector<std::string>& args, const std::string& defaultScenario);

// Refuses a --downloads that is missing or not a folder (code 1).
[[nodiscard]] std::optional<Error> checkDevBackendPaths(const DevBackendCommand& command);

}  // namespace kova::devbackend
