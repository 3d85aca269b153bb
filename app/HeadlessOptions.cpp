/*
 * Turns the argument list and two environment values into HeadlessOptions, or into an error worded
 * for the user. One pass over the words fills the fields and stops at the first bad one. Checks
 * that involve several options follow the loop, so the order of the options does not matter to
 * them. An environment value is used only where the command line gave no counterpart, and the
 * password file is read last, once the options are known to fit together.
 */
#include "app/HeadlessOptions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/ProfileImport.h"
#include "core/Files.h"

namespace kova {

namespace {

Error usageError(std::string message) {
    return Error{"HeadlessOptions", 2, std::move(message)};
}

// The first line of the file, without its line ending.
Result<std::string> readPasswordFile(const std::string& path) {
    struct stat info {};
    // stat supplies the reason for a missing file; a failure of readFile further down is reported
    // without one.
    if (::stat(path.c_str(), &info) != 0) {
        return usageError("cannot read the password file " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return usageError("the password file " + path + " is a folder; give the file in it");
    }
    auto text = readFile(path);
    if (!text) return usageError("cannot read the password file " + path);
    // Catches an empty file and one starting with either kind of line ending. A file holding just
    // "\r" passes, ends up as an empty password, and is refused at the end of
    // parseHeadlessArguments.
    if (text->empty() || text->front() == '\n' || text->rfind("\r\n", 0) == 0) {
        return usageError("the password file " + path + " has an empty first line");
    }
    // Without a newline find gives npos and substr takes the whole text. "secret\r\nmore" gives
    // "secret"; blanks are kept as part of the password.
    std::string password = text->substr(0, text->find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// An absolute http or https address without blanks or control characters; it goes
// into request URLs as it stands.
std::optional<Error> checkBase(const std::string& base, const std::string& source) {
    const bool scheme = base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0;
    const bool plain = std::none_of(base.begin(), base.end(), [](char c) {
        // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as
        // control characters.
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
    });
    const std::size_t hostStart = base.find("://") + 3;
    if (!scheme || !plain || base.size() <= hostStart) {
        return usageError("bad API base address \"" + base + "\" in " + source +
                          ": give http://HOST[:PORT] or https://HOST[:PORT]");
    }
    return std::nullopt;
}

Result<std::vector<std::string>> basesFromEnvironment(const std::string& text) {
    std::vector<std::string> bases;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string base = text.substr(start, comma - start);
        if (auto error = checkBase(base, "KOVA_API_BASES")) return *error;
        bases.push_back(std::move(base));
        start = comma + 1;
    }
    return bases;
}

}  // namespace

Result<HeadlessOptions> parseHeadlessArguments(
    const std::vector<std::string>& args, const std::optional<std::string>& environmentPassword,
    const std::optional<std::string>& environmentBases) {
    HeadlessOptions options;
    std::optional<std::string> passwordFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
            continue;
        }
        if (arg == "--headless") {
            options.headless = true;
            continue;
        }
        if (arg == "--window") {
            options.window = true;
            continue;
        }
        if (arg == "--helper-socket" || arg == "--server-socket" || arg == "--screenshot-tour") {
            // A value starting with '-' is refused, so a forgotten path does not swallow the next
            // option. A relative path with such a name has to be written as "./-name".
            if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].front() == '-') {
                return usageError(arg == "--screenshot-tour" ? "--screenshot-tour needs a folder"
                                                             : arg + " needs a socket path");
            }
            auto& value = arg == "--helper-socket"   ? options.helperSocket
                          : arg == "--server-socket" ? options.serverSocket
                                                     : options.screenshotTour;
            value = args[++i];
            continue;
        }
        if (arg == "--api-base") {
            if (i + 1 >= args.size()) return usageError("missing value after " + arg);
            if (auto error = checkBase(args[i + 1], "--api-base")) return *error;
            options.apiBases.push_back(args[++i]);
            continue;
        }
        if (arg.rfind("-", 0) != 0) {
            if (isOpenableProfilePath(arg)) {
                options.files.push_back(arg);
                continue;
            }
            return usageError("unexpected word \"" + arg +
                              "\" (options start with --; profiles end in .kova, .ovpn or .conf)");
        }
        // Comes before the general unknown-option error, which would repeat the word and with it
        // the password.
        if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            return usageError(
                "a password on the command line is visible to every user; use --password-file "
                "or KOVA_PASSWORD");
        }
        // Past this test only the two options that take the next word as it stands are left, even
        // one starting with '-'.
        if (arg != "--email" && arg != "--password-file")
            return usageError("unknown option " + arg);
        if (i + 1 >= args.size()) return usageError("missing value after " + arg);
        (arg == "--email" ? options.email : passwordFile) = args[++i];
    }
    // Returns before the combination checks, so "--help --window --headless" still yields help. A
    // bad word anywhere in the list has already ended in an error.
    if (options.help || options.version) return options;
    if (options.window && options.headless) {
        return usageError("--window and --headless exclude each other");
    }
    // Only an explicit --headless can be set at this point; the one implied by --email is caught
    // below with different advice.
    if (options.screenshotTour && options.headless) {
        return usageError("--screenshot-tour needs the window; drop --headless");
    }
    // An empty KOVA_API_BASES counts as unset, while one --api-base replaces the whole environment
    // list.
    if (options.apiBases.empty() && environmentBases && !environmentBases->empty()) {
        auto bases = basesFromEnvironment(*environmentBases);
        if (!bases) return bases.error();
        options.apiBases = std::move(bases.value());
    }
    if (!options.email) {
        if (passwordFile) return usageError("--password-file needs --email");
        return options;
    }
    if (options.email->empty()) return usageError("--email needs an address");
    // Signing in from the command line is the run without windows, unless the window
    // was asked for.
    if (!options.window) options.headless = true;
    if (options.screenshotTour && options.headless) {
        return usageError("--screenshot-tour needs the window; add --window to sign in with it");
    }
    // The file wins over KOVA_PASSWORD, and a file that cannot be used is an error, not a reason
    // to fall back.
    if (passwordFile) {
        auto password = readPasswordFile(*passwordFile);
        if (!password) return password.error();
        options.password = std::move(password.value());
    } else if (environmentPassword) {
        options.password = *environmentPassword;
    }
    if (!options.password || options.password->empty()) {
        return usageError("no password: use --password-file or KOVA_PASSWORD");
    }
    return options;
}

}  // namespace kova
