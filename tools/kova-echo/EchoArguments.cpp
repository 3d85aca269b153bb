/*
 * Turns the command-line words into an EchoCommand in one left-to-right pass, stopping at the
 * first word that breaks a rule. parseEchoArguments splits off an inline value, decides whether
 * the option takes one, and hands number text to the small parsers above it, which accept a text
 * only if all of it is consumed. Syntax and number ranges are settled here; whether the bind
 * address is valid and permitted is left to EchoResponder::start.
 */
#include "tools/kova-echo/EchoArguments.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "discovery/ProbeCodec.h"

namespace kova {

namespace {

Error usageError(const std::string& message) {
    return Error{"kova.echo.arguments", 2, message};
}

// from_chars skips no spaces, takes no plus sign and reports overflow as an error. The end check
// refuses trailing text, so "80x" fails although 80 was read.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// A plain decimal fraction; from_chars for double is not in every standard library.
bool parseShare(const std::string& text, double& out) {
    // The character filter keeps out what strtod would otherwise take: signs, exponents, hex,
    // "inf" and "nan". The end check then refuses "1.2.3", where strtod stops after "1.2", and a
    // lone ".", where it reads nothing.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(out);
}

// Returns the problem text, or nothing on success. "0:7:-3" gives port 0, secret 7 and ballast -3;
// parts left out keep their defaults, but an empty part, as in "7000:", is an error. On failure
// `port` may be partly filled, so the caller must discard it.
std::optional<std::string> parsePort(std::string_view text, EchoPort& port) {
    const auto first = text.find(':');
    // Wider than the 16-bit port, so that 70000 or -1 reaches the range check and is not wrapped
    // by the cast.
    std::int32_t number = 0;
    if (!parseNumber(text.substr(0, first), number) || number < 0 || number > 65535) {
        return "the port must be a number from 0 to 65535";
    }
    port.port = static_cast<std::uint16_t>(number);
    if (first == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find(':');
    if (!parseNumber(rest.substr(0, second), port.secret) || port.secret < 0) {
        return "the secret must be a number from 0 to 2147483647";
    }
    if (second == std::string_view::npos) return std::nullopt;
    if (!parseNumber(rest.substr(second + 1), port.ballast)) {
        return "the ballast must be a whole number (32 bits)";
    }
    return std::nullopt;
}

}  // namespace

Result<EchoCommand> parseEchoArguments(const std::vector<std::string>& args) {
    EchoCommand command;
    EchoResponderOptions& options = command.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inlineValue;
        // Only words starting with "--" are split, at the first "="; any other word stays whole
        // for the error message.
        if (auto equals = flag.find('='); flag.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = flag.substr(equals + 1);
            flag.resize(equals);
        }
        const bool takesValue = flag == "--port" || flag == "--bind" || flag == "--drop" ||
                                flag == "--answer" || flag == "--delay-ms";
        if (!takesValue) {
            if (inlineValue) return usageError(flag + " takes no value");
            if (flag == "--help" || flag == "-h") {
                command.help = true;
            } else if (flag == "--allow-non-loopback") {
                options.allowNonLoopback = true;
            } else if (flag == "--corrupt-tag") {
                options.behaviour.tamper = ReplyTamper::kCorruptTag;
            } else if (flag.rfind("-", 0) == 0) {
                return usageError("unknown option " + flag);
            } else {
                return usageError("unexpected word \"" + flag + "\" (options start with --)");
            }
            continue;
        }
        if (!inlineValue && i + 1 >= args.size()) return usageError("missing value after " + flag);
        // The separate form consumes the next word whatever it looks like, so "--port --drop"
        // reports "--drop" as a bad port.
        const std::string value = inlineValue ? *inlineValue : args[++i];
        const std::string bad = "bad value \"" + value + "\" for " + flag + ": ";
        if (flag == "--port") {
            EchoPort port;
            if (auto problem = parsePort(value, port)) return usageError(bad + *problem);
            options.ports.push_back(port);
        } else if (flag == "--bind") {
            options.bindAddress = value;
        } else if (flag == "--drop") {
            double share = 0;
            if (!parseShare(value, share) || share > 1) {
                return usageError(bad + "the share must be a number from 0 to 1");
            }
            options.behaviour.dropShare = share;
        } else if (flag == "--answer") {
            long answers = 0;
            if (!parseNumber(value, answers) || answers < 0 ||
                answers > static_cast<long>(kProbeBurst)) {
                return usageError(bad + "replies per probe must be from 0 to " +
                                  std::to_string(kProbeBurst));
            }
            options.behaviour.answerLimit = answers;
        } else {
            // This branch is reached by elimination: a new option with a value needs an entry in
            // takesValue and its own branch before this one, or its value would be read as a
            // delay.
            long ms = 0;
            if (!parseNumber(value, ms) || ms < 0 || ms > kEchoMaxDelayMs) {
                return usageError(bad + "the delay must be from 0 to " +
                                  std::to_string(kEchoMaxDelayMs) + " ms");
            }
            options.behaviour.delay = std::chrono::milliseconds(ms);
        }
    }
    // Help waives only the missing port; a bad option beside --help has already been reported by
    // the loop.
    if (!command.help && options.ports.empty()) return usageError("no --port given");
    return command;
}

}  // namespace kova
