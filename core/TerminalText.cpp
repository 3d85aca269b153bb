#include "core/TerminalText.h"

#include <cstdint>

namespace kova {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i` and its code point, or 0 when invalid.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = b(0);
    std::size_t n = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Where the escape sequence whose introducer (ESC or a C1 code) ends at `i` ends.
// `kind` is the introducer's final character: '[' CSI, ']' OSC, 'P' DCS, 'X' SOS,
// '^' PM, '_' APC, or 0 for a plain ESC.
std::size_t skipSequence(std::string_view s, std::size_t i, char kind) {
    if (kind == 0) {
        if (i >= s.size()) return i;
        const char c = s[i];
        if (c == '[' || c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
            return skipSequence(s, i + 1, c);
        }
        // Intermediate bytes, then one final byte.
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
        return i < s.size() ? i + 1 : i;
    }
    if (kind == '[') {
        // Parameter and intermediate bytes, then a final byte in 0x40-0x7E.
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
        if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) ++i;
        return i;
    }
    // A string sequence: up to BEL, ESC \, or the C1 string terminator.
    while (i < s.size()) {
        if (s[i] == '\a') return i + 1;
        if (s[i] == '\x1B') return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : i + 1;
        if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\x9C') return i + 2;
        ++i;
    }
    return i;
}

}  // namespace

std::string terminalSafeText(std::string_view text, LineBreaks breaks) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8Sequence(text, i, cp);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        const std::size_t next = i + n;
        if (cp == 0x1B) {
            i = skipSequence(text, next, 0);
        } else if (cp == 0x9B || cp == 0x9D || cp == 0x90 || cp == 0x98 || cp == 0x9E ||
                   cp == 0x9F) {
            const char kind = cp == 0x9B   ? '['
                              : cp == 0x9D ? ']'
                              : cp == 0x90 ? 'P'
                              : cp == 0x98 ? 'X'
                              : cp == 0x9E ? '^'
                                           : '_';
            i = skipSequence(text, next, kind);
        } else if (cp == '\t') {
            out += ' ';
            i = next;
        } else if (cp == '\n' && breaks == LineBreaks::Keep) {
            out += '\n';
            i = next;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            i = next;
        } else {
            out.append(text.substr(i, n));
            i = next;
        }
    }
    return out;
}

}  // namespace kova
