// The command line of kova-echo, parsed and checked before anything binds:
//   kova-echo --port PORT[:SECRET[:BALLAST]] [--port ...] [--bind IPV4]
//             [--allow-non-loopback] [--drop SHARE] [--answer N] [--corrupt-tag]
//             [--delay-ms MS]
// Each error names the argument at fault and what it needs.
#pragma once

#include <string>
#include <vector>

#include "core/CatalogueMark.h"
#include "core/Error.h"
#include "tools/kova-echo/EchoResponder.h"

namespace kova {

struct EchoCommand {
    bool help = false;
    EchoResponderOptions options;
};

inline constexpr const char* kEchoUsage =
    N_("usage: kova-echo --port PORT[:SECRET[:BALLAST]] [--port ...]\n"
       "                 [--bind IPV4] [--allow-non-loopback] [--drop SHARE]\n"
       "                 [--answer N] [--corrupt-tag] [--delay-ms MS]\n"
       "Answers server probes on local UDP ports until stopped (Ctrl-C).\n"
       "  --port PORT[:SECRET[:BALLAST]]  a UDP port (0: any free one) with the server's\n"
       "                                  probe secret and ballast (default 0)\n"
       "  --bind IPV4                     the address to bind (default 127.0.0.1)\n"
       "  --allow-non-loopback            allow --bind outside 127.0.0.0/8\n"
       "  --drop SHARE                    leave this share of requests unanswered (0 to 1)\n"
       "  --answer N                      replies per probe, 0 to 64 (default all)\n"
       "  --corrupt-tag                   send replies whose tag does not match\n"
       "  --delay-ms MS                   delay each reply, 0 to 60000 ms\n");

inline constexpr long kEchoMaxDelayMs = 60000;

// `args` without the program name. Errors carry code 2 and a message for the user.
[[nodiscard]] Result<EchoCommand> parseEchoArguments(const std::vector<std::string>& args);

}  // namespace kova
