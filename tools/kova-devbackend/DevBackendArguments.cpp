/*
 * Turns the program's words into a DevBackendCommand, or into the first usage error found. Each
 * option is split into flag and value, checked and stored in turn; the rule about loopback comes
 * last because it depends on two options together. Parsing touches no files: the downloads folder
 * is checked by a separate call on the finished command.
 */
#include "tools/kova-devbackend/DevBackendArguments.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "tools/kova-devbackend/LoopbackAddress.h"

namespace kova::devbackend {

namespace {

Error usageError(const std::string& message) {
    return Error{"DevBackendArguments", 2, message};
}

// Accepts the text only if all of it is one number: from_chars stops at the first foreign
// character, so "80x" fails the end test, and overflow sets the error. A minus sign does parse for
// signed types, so callers check the range. After a failure out may already have changed and
// should not be used.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// "PORT[:SECRET[:BALLAST]]", the form kova-echo takes.
std::optional<std::string> parseEchoServer(std::string_view text, EchoServer& server) {
    // The result is empty on success and a description of the problem otherwise. "7000:42:5" gives
    // port 7000, secret 42 and ballast 5; "7000" alone leaves the other two at 0, while "7000:" is
    // refused because the secret is empty.
    const auto first = text.find(':');
    if (!parseNumber(text.substr(0, first), server.port) || server.port <= 0 ||
        server.port > 65535) {
        return "the port must be a number from 1 to 65535";
    }
    if (first == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find(':');
    if (!parseNumber(rest.substr(0, second), server.secret) || server.secret < 0) {
        return "the secret must be a number from 0 up";
    }
    if (second == std::string_view::npos) return std::nullopt;
    // Everything after the second colon is the ballast, so a fourth part, as in "7000:1:2:3",
    // fails here as the non-number "2:3".
    if (!parseNumber(rest.substr(second + 1), server.ballast) || server.ballast < 0) {
        return "the ballast must be a number from 0 up";
    }
    return std::nullopt;
}

}  // namespace

Result<DevBackendCommand> parseDevBackendArguments(const std::vector<std::string>& args,
                                                   const std::string& defaultScenario) {
    DevBackendCommand command;
    command.scenarioPath = defaultScenario;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inlineValue;
        // Only the first '=' splits, so "--scenario=a=b.json" yields the value "a=b.json". The
        // value is copied out before the flag is shortened, which would cut it off.
        if (auto equals = flag.find('='); flag.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = flag.substr(equals + 1);
            flag.resize(equals);
        }
        // This list and the branches below must stay in step: the final else takes whatever flag
        // remains to be --echo-port, so a new option with a value needs an entry here and a branch
        // of its own.
        const bool takesValue = flag == "--scenario" || flag == "--port" || flag == "--host" ||
                                flag == "--downloads" || flag == "--echo-port" ||
                                flag == "--server-material";
        if (!takesValue) {
            if (inlineValue) return usageError(flag + " takes no value");
            if (flag == "--help" || flag == "-h") {
                command.help = true;
            } else if (flag == "--allow-non-loopback") {
                command.allowNonLoopback = true;
            } else if (flag == "--newer-version") {
                command.newerVersion = true;
            } else if (flag.rfind("-", 0) == 0) {
                return usageError("unknown option " + flag);
            } else {
                return usageError("unexpected word \"" + flag + "\" (options start with --)");
            }
            continue;
        }
        if (!inlineValue && i + 1 >= args.size()) return usageError("missing value after " + flag);
        // The next word is taken as the value whatever it looks like, so "--port --help" reports a
        // bad port and shows no help. An inline value may be empty, as in "--port=", and is left
        // to the checks of each option.
        const std::string value = inlineValue ? *inlineValue : args[++i];
        const std::string bad = "bad value \"" + value + "\" for " + flag + ": ";
        if (flag == "--scenario") {
            if (value.empty()) return usageError(bad + "it needs a file");
            command.scenarioPath = value;
        } else if (flag == "--downloads") {
            if (value.empty()) return usageError(bad + "it needs a folder");
            command.downloads = value;
        } else if (flag == "--server-material") {
            if (value.empty()) return usageError(bad + "it needs a folder");
            command.serverMaterial = value;
        } else if (flag == "--port") {
            if (!parseNumber(value, command.port) || command.port < 0 || command.port > 65535) {
                return usageError(bad + "the port must be a number from 0 to 65535");
            }
        } else if (flag == "--host") {
            // A name would go to the system resolver; only this machine's name is known.
            if (value == "localhost") {
                command.host = "127.0.0.1";
            } else if (isIpLiteral(value)) {
                command.host = value;
            } else {
                return usageError(bad +
                                  "give an IP address or localhost (names are not looked up)");
            }
        } else {
            EchoServer server;
            if (auto problem = parseEchoServer(value, server)) return usageError(bad + *problem);
            // Echo servers add up when the option is repeated; for the other options with a value,
            // the last one given wins.
            command.echoServers.push_back(server);
        }
    }
    // Checked after the loop so that --host and --allow-non-loopback may come in either order. A
    // request for help skips it, so the usage text can be shown whatever the host.
    if (!command.help && !command.allowNonLoopback && !isLoopbackAddress(command.host)) {
        return usageError("refusing to listen on " + command.host +
                          ", which other machines can reach; add --allow-non-loopback to do so");
    }
    return command;
}

std::optional<Error> checkDevBackendPaths(const DevBackendCommand& command) {
    if (command.downloads.empty()) return std::nullopt;
    struct stat info {};
    // stat() follows symbolic links, so a link to a folder is accepted.
    if (stat(command.downloads.c_str(), &info) != 0) {
        return Error{"DevBackendArguments", 1,
                     "--downloads " + command.downloads + ": " + std::strerror(errno)};
    }
    if (!S_ISDIR(info.st_mode)) {
        return Error{"DevBackendArguments", 1,
                     "--downloads " + command.downloads + ": not a folder"};
    }
    return std::nullopt;
}

}  // namespace kova::devbackend
