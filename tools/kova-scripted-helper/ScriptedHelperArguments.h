// The command line of kova-scripted-helper, checked before anything binds:
//   kova-scripted-helper --socket PATH [--up-after SECONDS] [--version TEXT]
#pragma once

#include <string>
#include <vector>

#include "core/CatalogueMark.h"
#include "core/Error.h"
#include "tools/kova-scripted-helper/ScriptedHelper.h"

namespace kova {

struct ScriptedHelperCommand {
    bool help = false;
    ScriptedHelperOptions options;
};

inline constexpr const char* kScriptedHelperUsage =
    N_("usage: kova-scripted-helper --socket PATH [--up-after SECONDS] [--version TEXT]\n"
       "Plays the VPN helper for the application without root and without a tunnel: it\n"
       "answers the helper's requests on the Unix socket PATH (created with mode 0600,\n"
       "for this user only) until stopped (Ctrl-C). It never changes routes, devices or\n"
       "name servers. Start kova with --helper-socket PATH to use it.\n"
       "  connect     replies ok, reports \"connecting\" at once and the tunnel up (with\n"
       "              its routes and the configuration's server as endpoint) SECONDS later\n"
       "  status      \"Connecting\" or \"Connected\", with byte counters that grow while up\n"
       "  disconnect  takes the tunnel down, with one down report\n"
       "  --socket PATH        where to listen (the folder must exist; PATH must not)\n"
       "  --up-after SECONDS   from connect to tunnel up, 0 to 60 (default 1.5)\n"
       "  --version TEXT       the version it reports (default: this build's number, which\n"
       "                       the application expects)\n");

// `args` without the program name. Errors carry code 2 and a message for the user.
[[nodiscard]] Result<ScriptedHelperCommand> parseScriptedHelperArguments(
    const std::vector<std::string>& args);

}  // namespace kova
