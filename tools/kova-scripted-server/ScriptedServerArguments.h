// The command line of kova-scripted-server, checked before anything binds.
#pragma once

#include <string>
#include <vector>

#include "core/CatalogueMark.h"
#include "core/Error.h"
#include "tools/kova-scripted-server/ScriptedServer.h"

namespace kova {

// What the command line asked for. Look at `help` before `options`: parsing stops at the help
// word, so the options may then be incomplete and the socket path missing.
struct ScriptedServerCommand {
    // Wins over a missing --socket; main then prints the usage on stdout and exits with 0.
    bool help = false;
    // The parser writes only the fields whose flags were given, so the others keep their own
    // defaults. A repeated flag overwrites the earlier value.
    ScriptedServerOptions options;
};

// Printed on stdout for help and on stderr below an argument error; neither place adds a line end,
// so the text must finish with one. N_ only marks it for translation and L() looks it up when
// printing. The limits 60, 250 and 3600 and the words open and manual are written again in the
// parser, so change both together.
inline constexpr const char* kScriptedServerUsage =
    N_("usage: kova-scripted-server --socket PATH [--running-after SECONDS] [--clients N]\n"
       "                            [--client-every SECONDS] [--port-forward open|manual]\n"
       "                            [--version TEXT]\n"
       "Plays the personal-server daemon for the application without root and without a\n"
       "server: it answers the daemon's requests on the Unix socket PATH (created with mode\n"
       "0600, for this user only) until stopped (Ctrl-C). It never runs OpenVPN and never\n"
       "touches the firewall, forwarding or the router. Start kova with --server-socket\n"
       "PATH to use it.\n"
       "  configure     replies ok and stores the port; the router mapping is as chosen\n"
       "  start         state 1 (starting) at once, state 2 (running) SECONDS later\n"
       "  stop          state 0 (stopped)\n"
       "  setLANAccess  stored and shown as \"lanAccess\"\n"
       "  Every change is pushed to the connected application.\n"
       "  --socket PATH            where to listen (the folder must exist; PATH must not)\n"
       "  --running-after SECONDS  from start to running, 0 to 60 (default 2.5)\n"
       "  --clients N              clients connected when running begins, 0 to 250\n"
       "                           (default 0)\n"
       "  --client-every SECONDS   one more client every SECONDS while running, 0 to 3600\n"
       "                           (default 0: the count stays)\n"
       "  --port-forward open|manual\n"
       "                           the router's answer to the port mapping (default open)\n"
       "  --version TEXT           the version it reports (default: this build's number,\n"
       "                           which the application expects)\n");

// `args` without the program name. Errors carry code 2 and a message for the user.
[[nodiscard]] Result<ScriptedServerCommand> parseScriptedServerArguments(
    const std::vector<std::string>& args);

}  // namespace kova
