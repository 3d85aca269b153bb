// The split-tunnel list text: one entry per line, with comments and blank lines kept
// in the stored text but ignored here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kova {

// Calls `entry` with every entry line of `text`, trimmed, in order. Lines end at LF, CR,
// U+0085, U+2028 and U+2029; empty lines and lines starting with "#" are skipped.
void forEachEntryLine(std::string_view text, const std::function<void(std::string_view)>& entry);

// `line` without surrounding spaces, tabs and other Unicode space separators (line
// breaks are not trimmed here: they never occur inside a line).
[[nodiscard]] std::string_view trimEntryLine(std::string_view line);

// The host of an entry line: up to its first "/", lower-cased; nothing for a blank or
// comment line or an empty host.
[[nodiscard]] std::optional<std::string> hostFromEntryLine(std::string_view line);

// The hosts of every entry of a text.
[[nodiscard]] std::unordered_set<std::string> hostsInText(std::string_view text);

// True when `host` is an IPv4 or IPv6 address literal.
[[nodiscard]] bool isLiteralIPHost(std::string_view host);

// The lower-case form of a host or domain (ASCII directly, anything else through ICU).
[[nodiscard]] std::string lowercasedHost(std::string_view text);

// False for a trimmed entry that is an address followed by "/" and anything but a
// prefix length for its family (decimal, 0-32 or 0-128, nothing after it): it is kept
// verbatim as a route, and the helper could not use it. Domains are not checked here.
[[nodiscard]] bool hasUsablePrefix(std::string_view entry);

// The first entry of a text without a usable prefix: its line, counted from 1 as the
// editor shows it (CR LF is one line break), and the trimmed entry.
struct UnusableEntry {
    int line = 0;
    std::string entry;
};
[[nodiscard]] std::optional<UnusableEntry> firstUnusableEntry(std::string_view text);

}  // namespace kova
