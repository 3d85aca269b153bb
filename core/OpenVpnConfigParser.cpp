/*
 * Turns configuration text into a list of directives and quotes single tokens for writing back.
 * The text is first normalised, split into lines and checked for NUL bytes and length; only then
 * is each line tokenized. A line consisting of one "<name>" token switches to collecting raw lines
 * until its closing tag. The first error ends the parse, so a caller gets either the full list or
 * no directives.
 */
#include "core/OpenVpnConfigParser.h"

namespace kova {
namespace {

// isspace() in the C locale, plus the terminating NUL OpenVPN's loop also sees.
bool isBlank(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Error profileError(int line, const std::string& what) {
    std::string text = line > 0 ? "Line " + std::to_string(line) + ": " + what : what;
    return Error{std::string(kProfileErrorDomain), 1, std::move(text)};
}

enum class TokenState { Initial, Unquoted, Quoted, SingleQuoted };

// Every run of carriage returns before a line feed dropped, once, before anything
// is read: the result has no CR LF left, so reading the rendered text again
// normalises nothing more, and an inline body reads back byte for byte. A CR
// elsewhere stays (OpenVPN keeps it in a body and takes it as a blank on an option
// line).
std::string withoutCarriageReturnsAtLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Returns are held back until the next character decides: a line feed discards them, anything
    // else puts them out first. "a\r\r\nb\rc" becomes "a\nb\rc".
    std::size_t pendingReturns = 0;
    for (char c : text) {
        if (c == '\r') {
            ++pendingReturns;
            continue;
        }
        if (c != '\n') out.append(pendingReturns, '\r');
        pendingReturns = 0;
        out.push_back(c);
    }
    // Returns at the very end have no line feed after them and are kept.
    out.append(pendingReturns, '\r');
    return out;
}

}  // namespace

Result<std::vector<std::string>> tokenizeConfigLine(std::string_view line) {
    std::vector<std::string> tokens;
    TokenState state = TokenState::Initial;
    bool backslash = false;
    std::string token;
    // Walk the terminating NUL too: it ends an unquoted token, as in OpenVPN.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const char in = i < line.size() ? line[i] : '\0';
        // Zero means that this character adds nothing to the token, as for an opening or closing
        // quote.
        char out = 0;
        bool done = false;
        if (!backslash && in == '\\' && state != TokenState::SingleQuoted) {
            backslash = true;
            continue;
        }
        switch (state) {
            case TokenState::Initial:
                if (!isBlank(in)) {
                    if (in == ';' || in == '#') return tokens;  // the rest is a comment
                    if (!backslash && in == '"') {
                        state = TokenState::Quoted;
                    } else if (!backslash && in == '\'') {
                        state = TokenState::SingleQuoted;
                    } else {
                        out = in;
                        state = TokenState::Unquoted;
                    }
                }
                break;
            case TokenState::Unquoted:
                if (!backslash && isBlank(in)) {
                    done = true;
                } else {
                    out = in;
                }
                break;
            case TokenState::Quoted:
                if (!backslash && in == '"') {
                    // A closing quote ends the token at once, even with no blank after it: "a"b
                    // gives the two tokens a and b, and "" gives one empty token.
                    done = true;
                } else {
                    out = in;
                }
                break;
            case TokenState::SingleQuoted:
                if (in == '\'') {
                    done = true;
                } else {
                    out = in;
                }
                break;
        }
        if (done) {
            tokens.push_back(std::move(token));
            token.clear();
            state = TokenState::Initial;
        }
        if (backslash && out && !(out == '\\' || out == '"' || isBlank(out))) {
            return profileError(0, "a backslash may only escape '\\', '\"' or a blank");
        }
        backslash = false;
        if (out) token.push_back(out);
        // Checked after each push, so the 17th token is the one that fails.
        if (tokens.size() > kMaxConfigTokens) {
            return profileError(0, "too many parameters on one line");
        }
        if (in == '\0' && i < line.size()) return profileError(0, "NUL byte");
    }
    if (state == TokenState::Quoted) return profileError(0, "no closing quotation (\")");
    if (state == TokenState::SingleQuoted) return profileError(0, "no closing quotation (')");
    // Reached when a backslash is the last character of the line: it escapes the terminating NUL,
    // which then no longer ends the unquoted token.
    if (state != TokenState::Initial) return profileError(0, "unfinished parameter");
    return tokens;
}

Result<std::vector<ConfigDirective>> parseOpenVpnConfig(std::string_view original) {
    const std::string normalised = withoutCarriageReturnsAtLineEnds(original);
    const std::string_view text = normalised;
    // Split into lines first: every check on length and bytes applies to each.
    std::vector<std::string_view> lines;
    // Each line keeps its line feed, so the length check counts it. The views point into
    // normalised, which must outlive them; directives hold their own strings.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    // A separate pass, because inline block bodies never reach the tokenizer and would otherwise
    // go unchecked.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = static_cast<int>(i + 1);
        if (lines[i].find('\0') != std::string_view::npos) {
            return profileError(lineNo, "the profile contains a NUL byte");
        }
        if (lines[i].size() > kMaxConfigLineBytes) {
            return profileError(lineNo, "the line is longer than " +
                                            std::to_string(kMaxConfigLineBytes) + " bytes");
        }
    }

    std::vector<ConfigDirective> directives;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = static_cast<int>(i + 1);
        std::string_view line = lines[i];
        // A UTF-8 byte order mark would otherwise become part of the first option's name.
        if (i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        auto tokens = tokenizeConfigLine(line);
        if (!tokens) return profileError(lineNo, tokens.error().message);
        // Blank lines and lines holding only a comment give no directive but still count in the
        // line numbers.
        if (tokens.value().empty()) continue;
        ConfigDirective d;
        d.line = lineNo;
        d.name = std::move(tokens.value().front());
        // "--dev tun" gives the name "dev" and the argument "tun".
        if (d.name.substr(0, 2) == "--") d.name.erase(0, 2);
        d.args.assign(tokens.value().begin() + 1, tokens.value().end());

        // The size test also protects front() and back(), since a line holding just "" gives an
        // empty name.
        if (d.args.empty() && d.name.size() >= 2 && d.name.front() == '<' && d.name.back() == '>') {
            d.name = d.name.substr(1, d.name.size() - 2);
            const std::string closeTag = "</" + d.name + ">";
            std::string body;
            bool closed = false;
            // Advances the outer loop's index, so parsing resumes after the closing tag. Body
            // lines are taken raw: quotes, '#' and leading blanks in them are kept.
            for (++i; i < lines.size(); ++i) {
                std::string_view content = lines[i];
                std::size_t lead = 0;
                while (lead < content.size() && isBlank(content[lead])) ++lead;
                std::string_view rest = content.substr(lead);
                if (rest.substr(0, closeTag.size()) == closeTag) {
                    for (char c : rest.substr(closeTag.size())) {
                        if (!isBlank(c)) {
                            return profileError(static_cast<int>(i + 1),
                                                "text after the closing tag " + closeTag);
                        }
                    }
                    closed = true;
                    break;
                }
                if (content.size() >= 1 && content.back() == '\n') content.remove_suffix(1);
                body.append(content);
                body.push_back('\n');
            }
            // Names the line of the opening tag, as the search has run to the end of the text.
            if (!closed) return profileError(lineNo, "the block <" + d.name + "> is not closed");
            // An empty block sets an empty string, which stays distinct from an option without a
            // block.
            d.inlineBody = std::move(body);
        }
        directives.push_back(std::move(d));
    }
    return directives;
}

// Always quotes, so blanks, '#' and ';' need no escape and an empty token survives as "". Only the
// two characters special inside double quotes get a backslash: a"b is written as "a\"b".
std::string quoteConfigToken(std::string_view token) {
    std::string out = "\"";
    for (char c : token) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace kova
