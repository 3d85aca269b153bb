// Reads OpenVPN configuration text the way OpenVPN itself reads it, so that what
// the helper checks is exactly what OpenVPN would act on: lines of at most 255
// bytes with their line end (OpenVPN reads longer lines in pieces and each piece
// becomes a line of its own), no NUL bytes (OpenVPN stops reading a line at one),
// its tokenizer with double and single quotes and backslash escapes, comments
// starting a token with '#' or ';', at most 16 tokens a line, a leading "--" on
// the option name dropped, and inline blocks "<name>" … "</name>".
//
// Line ends are normalised once, before all of that: carriage returns before a
// line feed are dropped. OpenVPN never reads the profile as given, only the
// helper's rendering of what was read here, so every check applies to the text
// OpenVPN gets, and reading that rendering again gives the same bodies.
//
// OpenVPN closes an inline block at any line that begins with the closing tag,
// whatever follows it; here a block closes only at a line that is exactly the
// tag (surrounding blanks allowed), and a line that OpenVPN would take as the
// close but has more text after the tag is refused, so the two readings agree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"

namespace kova {

inline constexpr std::string_view kProfileErrorDomain = "KOVAProfileErrorDomain";

// Longest line OpenVPN reads whole, counting its line end: it reads through a
// 256-byte buffer and treats a line that fills it as too long.
inline constexpr std::size_t kMaxConfigLineBytes = 254;
// Tokens OpenVPN keeps of one line, the option name included (the rest are
// dropped silently, so a longer line is refused).
inline constexpr std::size_t kMaxConfigTokens = 16;

struct ConfigDirective {
    std::string name;                       // without a leading "--"
    std::vector<std::string> args;          // after the name
    std::optional<std::string> inlineBody;  // block text, lines ending in "\n"
    int line = 0;                           // 1-based line of the option or block start
};

// Splits one line into tokens as OpenVPN does. Errors for an unclosed quote, a
// backslash before anything but '\\', '"' or a blank, or more tokens than
// OpenVPN keeps.
[[nodiscard]] Result<std::vector<std::string>> tokenizeConfigLine(std::string_view line);

// The whole text as directives in order. Errors name the line.
[[nodiscard]] Result<std::vector<ConfigDirective>> parseOpenVpnConfig(std::string_view text);

// One token written so that tokenizeConfigLine gives it back unchanged.
[[nodiscard]] std::string quoteConfigToken(std::string_view token);

}  // namespace kova
