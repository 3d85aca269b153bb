/*
 * Turns the command-line words into a ScriptedServerCommand, or into an error with code 2 and a
 * message naming what was wrong. One pass goes from left to right, takes a flag together with the
 * word after it, and writes the checked value straight into the options; the first fault ends the
 * parse. Whether a socket was named is known only after the last word, so that check comes at the
 * end.
 */
#include "tools/kova-scripted-server/ScriptedServerArguments.h"

#include <cmath>
#include <cstdlib>

namespace kova {

namespace {

Error usageError(const std::string& message) {
    return Error{"kova.scripted-server.arguments", 2, message};
}

// A plain decimal number from 0 to `most`.
std::optional<double> parseNumber(const std::string& text, double most) {
    // strtod alone would also take leading spaces, signs, exponents, hex and "inf"; this filter
    // turns away "-1" and "1e3" first.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // "1.2.3" passes the filter, but strtod stops before its end, and a lone "." converts nothing.
    // A very long row of digits overflows to infinity.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value > most) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Result<ScriptedServerCommand> parseScriptedServerArguments(const std::vector<std::string>& args) {
    ScriptedServerCommand command;
    ScriptedServerOptions& options = command.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Later words are not read: "--help --bogus" gives help, while "--bogus --help" is an
        // error.
        if (flag == "--help" || flag == "-h") {
            command.help = true;
            return command;
        }
        // Unknown names are refused before their value is looked for, so the last branch below can
        // only be --version.
        if (flag != "--socket" && flag != "--running-after" && flag != "--clients" &&
            flag != "--client-every" && flag != "--port-forward" && flag != "--version") {
            return usageError(flag.rfind("-", 0) == 0 ? "unknown option " + flag
                                                      : "unexpected word \"" + flag + "\"");
        }
        if (i + 1 >= args.size()) return usageError("missing value after " + flag);
        const std::string& value = args[++i];
        if (flag == "--socket") {
            // In "--socket --clients 3" the path was forgotten; without this check a socket named
            // "--clients" would be accepted.
            if (value.empty() || value.front() == '-') {
                return usageError("--socket needs a path for the socket");
            }
            options.socketPath = value;
        } else if (flag == "--running-after") {
            const auto seconds = parseNumber(value, 60);
            if (!seconds)
                return usageError("--running-after needs a number of seconds from 0 to 60");
            options.runningAfter = secondsToDuration(*seconds);
        } else if (flag == "--client-every") {
            const auto seconds = parseNumber(value, 3600);
            if (!seconds) {
                return usageError("--client-every needs a number of seconds from 0 to 3600");
            }
            options.clientEvery = secondsToDuration(*seconds);
        } else if (flag == "--clients") {
            const auto count = parseNumber(value, 250);
            // "3.0" equals its floor and passes; "2.5" has floor 2 and is refused, so the cast
            // below drops nothing.
            if (!count || *count != std::floor(*count)) {
                return usageError("--clients needs a whole number from 0 to 250");
            }
            options.clients = static_cast<std::int64_t>(*count);
        } else if (flag == "--port-forward") {
            if (value != "open" && value != "manual") {
                return usageError("--port-forward is open or manual");
            }
            options.portForward = value;
        } else {
            if (value.empty()) return usageError("--version needs a text");
            options.version = value;
        }
    }
    if (options.socketPath.empty()) return usageError("--socket PATH is required");
    return command;
}

}  // namespace kova
