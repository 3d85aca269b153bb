#include "app/HeadlessOptions.h"

#include "core/Files.h"

namespace kova {

namespace {

Error usageError(std::string message) {
    return Error{"HeadlessOptions", 2, std::move(message)};
}

// The first line of the file, without its line ending.
Result<std::string> readPasswordFile(const std::string& path) {
    auto text = readFile(path);
    if (!text) return usageError("cannot read the password file " + path);
    std::string password = text->substr(0, text->find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

}  // namespace

Result<HeadlessOptions> parseHeadlessArguments(
    const std::vector<std::string>& args, const std::optional<std::string>& environmentPassword) {
    HeadlessOptions options;
    std::optional<std::string> passwordFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            return usageError(
                "a password on the command line is visible to every user; use --password-file "
                "or KOVA_PASSWORD");
        }
        if (arg != "--email" && arg != "--password-file")
            return usageError("unknown option " + arg);
        if (i + 1 >= args.size()) return usageError("missing value after " + arg);
        (arg == "--email" ? options.email : passwordFile) = args[++i];
    }
    if (options.help) return options;
    if (!options.email) {
        if (passwordFile) return usageError("--password-file needs --email");
        return options;
    }
    if (options.email->empty()) return usageError("--email needs an address");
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
