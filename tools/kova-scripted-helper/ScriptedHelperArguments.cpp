/*
 * Turns the words after the program name into a checked command or a usage error. One pass takes
 * each option with its value and ends early at --help or at the first bad word; the required
 * socket path is checked after the loop, once all options have been seen.
 */
#include "tools/kova-scripted-helper/ScriptedHelperArguments.h"

#include <cmath>
#include <cstdlib>

namespace kova {

namespace {

Error usageError(const std::string& message) {
    return Error{"kova.scripted-helper.arguments", 2, message};
}

// A plain decimal number of seconds from 0 to 60.
std::optional<Duration> parseSeconds(const std::string& text) {
    // This keeps out signs, exponents, hex, "inf" and "nan", which strtod would accept.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // "1.2.3" stops at the second dot and "." converts nothing, so `end` falls short and both are
    // refused; 60 passes, 60.5 does not.
    if (end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds > 60) {
        return std::nullopt;
    }
    return secondsToDuration(seconds);
}

}  // namespace

Result<ScriptedHelperCommand> parseScriptedHelperArguments(const std::vector<std::string>& args) {
    ScriptedHelperCommand command;
    ScriptedHelperOptions& options = command.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            // Returns before the check for --socket, so help works without it.
            command.help = true;
            return command;
        }
        if (flag != "--socket" && flag != "--up-after" && flag != "--version") {
            return usageError(flag.rfind("-", 0) == 0 ? "unknown option " + flag
                                                      : "unexpected word \"" + flag + "\"");
        }
        if (i + 1 >= args.size()) return usageError("missing value after " + flag);
        const std::string& value = args[++i];
        if (flag == "--socket") {
            // In "--socket --version" the path was forgotten; without this check the socket would
            // get the option's name.
            if (value.empty() || value.front() == '-') {
                return usageError("--socket needs a path for the socket");
            }
            options.socketPath = value;
        } else if (flag == "--up-after") {
            const auto delay = parseSeconds(value);
            if (!delay) return usageError("--up-after needs a number of seconds from 0 to 60");
            options.upAfter = *delay;
        } else {
            if (value.empty()) return usageError("--version needs a text");
            options.version = value;
        }
    }
    if (options.socketPath.empty()) return usageError("--socket PATH is required");
    return command;
}

}  // namespace kova
