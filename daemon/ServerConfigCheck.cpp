/*
 * Decides whether a server configuration text may be used by parsing it into directives and
 * holding each against a table of option rules. An option must be in the table and not refused
 * there, and its arguments must then fit the kind the table gives it, such as numbers or a file in
 * one folder. The first objection ends the check and is returned as text; no value means that
 * every directive passed.
 */
#include "daemon/ServerConfigCheck.h"

#include <algorithm>

#include "core/OpenVpnConfigParser.h"
#include "core/OpenVpnOptionTable.h"

namespace kova::daemon {
namespace {

// Bounds the length, not the value: "9999999999" passes, while an empty argument and "-1" do not.
bool isDigits(std::string_view s) {
    return !s.empty() && s.size() <= 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast, refusing UTF-8 text.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A plain file name directly in `folder` ("keys/ca.crt"): no further folders, no
// dot files, nothing OpenVPN could read as an option.
bool isFileIn(std::string_view arg, std::string_view folder) {
    // The argument must be longer than the folder, so "keys/" alone fails and name.front() has a
    // character to read. "keys/sub/ca.crt" fails later at its second slash.
    if (arg.size() <= folder.size() || arg.substr(0, folder.size()) != folder) return false;
    const auto name = arg.substr(folder.size());
    if (name.size() > 64 || name.front() == '.' || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::string refused(const ConfigDirective& d, std::string_view why) {
    return "option \"" + d.name + "\" (line " + std::to_string(d.line) +
           ") is not accepted: " + std::string(why);
}

std::optional<std::string> checkArguments(const ConfigDirective& d, ServerArg kind) {
    // Only key options may carry their content inside the configuration; this check lets the other
    // cases below look at the arguments alone.
    if (kind != ServerArg::KeyFile && d.inlineBody) return refused(d, "it takes no inline block");
    for (const auto& a : d.args) {
        if (hasControlCharacter(a)) return refused(d, "control characters in its arguments");
    }
    switch (kind) {
        case ServerArg::Refused:
            return refused(d, "the personal server does not take it");
        case ServerArg::Text:
            return std::nullopt;
        case ServerArg::Numbers:
            if (!std::all_of(d.args.begin(), d.args.end(), isDigits))
                return refused(d, "it takes numbers only");
            return std::nullopt;
        case ServerArg::KeyFile: {
            if (d.inlineBody) {
                if (!d.args.empty()) return refused(d, "an inline block takes no arguments");
                return std::nullopt;
            }
            const bool file = !d.args.empty() && (isFileIn(d.args[0], "keys/") ||
                                                  (d.name == "dh" && d.args[0] == "none"));
            // Only tls-auth may have a second argument, its key direction: "tls-auth keys/ta.key
            // 0" passes, "ca keys/ca.crt 0" does not.
            const bool direction =
                d.args.size() == 1 || (d.args.size() == 2 && d.name == "tls-auth" &&
                                       (d.args[1] == "0" || d.args[1] == "1"));
            if (!file || !direction)
                return refused(d, "keys are read only from the \"keys/\" folder");
            return std::nullopt;
        }
        case ServerArg::OutputFile:
            // Numbers may follow the file, as in "logs/status.log 10". The empty test must come
            // first, since begin() + 1 needs at least one argument.
            if (d.args.empty() || !isFileIn(d.args[0], "logs/") ||
                !std::all_of(d.args.begin() + 1, d.args.end(), isDigits)) {
                return refused(d, "files are written only in the \"logs/\" folder");
            }
            return std::nullopt;
    }
    // Reached only when `kind` holds a value with no case above, so a newly added kind is refused
    // until it gets its own check.
    return refused(d, "the personal server does not take it");
}

}  // namespace

std::optional<std::string> serverConfigRefusal(std::string_view text) {
    auto parsed = parseOpenVpnConfig(text);
    if (!parsed) return parsed.error().message;
    for (const auto& d : parsed.value()) {
        const OptionRule* rule = findOptionRule(d.name);
        if (!rule) return refused(d, "unknown option");
        if (rule->server == ServerArg::Refused) {
            // The client column's reason says what is wrong with the option itself
            // (it runs a program, loads code…); "a server option" says nothing here.
            const bool toldWhy = rule->kind == OptionClass::Refused && !rule->reason.empty() &&
                                 rule->reason != "it is a server option";
            return refused(d, toldWhy ? rule->reason : "the personal server does not take it");
        }
        if (auto why = checkArguments(d, rule->server)) return why;
    }
    return std::nullopt;
}

}  // namespace kova::daemon
