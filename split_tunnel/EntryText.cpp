/*
 * Reads the list text without changing it: lines are cut at break characters, trimmed as views
 * into the caller's text, and then filtered or turned into hosts. forEachEntryLine serves callers
 * that need just the entries, while firstUnusableEntry walks the text itself because it must also
 * count the lines that are skipped. Both share lineBreakAt and trimEntryLine, so they agree on
 * what an entry is. Views passed to a callback are valid only as long as the text.
 */
#include "split_tunnel/EntryText.h"

#include <sys/socket.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cstring>

#include "core/AddressText.h"

namespace kova {
namespace {

// Byte length of a line break starting at text[i], or 0.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        return 2;  // U+0085 next line
    }
    // Several blanks, such as U+2003, also start with E2 80, so only the third byte tells a line
    // break from a space.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto c2 = static_cast<unsigned char>(text[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;  // U+2028, U+2029
    }
    return 0;
}

// The space separators (Unicode category Zs) and the tab, as UTF-8.
constexpr std::array<std::string_view, 18> kBlanks = {"\t",           " ",
                                                      "\xC2\xA0",     "\xE1\x9A\x80",
                                                      "\xE2\x80\x80", "\xE2\x80\x81",
                                                      "\xE2\x80\x82", "\xE2\x80\x83",
                                                      "\xE2\x80\x84", "\xE2\x80\x85",
                                                      "\xE2\x80\x86", "\xE2\x80\x87",
                                                      "\xE2\x80\x88", "\xE2\x80\x89",
                                                      "\xE2\x80\x8A", "\xE2\x80\xAF",
                                                      "\xE2\x81\x9F", "\xE3\x80\x80"};

// Measures one leading blank, or gives 0, which ends the loop in trimEntryLine. No blank in the
// table is the start of another, so the first match is the right one.
std::size_t blankPrefix(std::string_view s) {
    for (std::string_view blank : kBlanks) {
        if (s.starts_with(blank)) return blank.size();
    }
    return 0;
}

std::size_t blankSuffix(std::string_view s) {
    for (std::string_view blank : kBlanks) {
        if (s.ends_with(blank)) return blank.size();
    }
    return 0;
}

}  // namespace

void forEachEntryLine(std::string_view text, const std::function<void(std::string_view)>& entry) {
    std::size_t start = 0;
    auto emit = [&](std::size_t end) {
        std::string_view line = trimEntryLine(text.substr(start, end - start));
        if (!line.empty() && line.front() != '#') entry(line);
    };
    for (std::size_t i = 0; i < text.size();) {
        // CR LF counts as two breaks here. The empty line between them is dropped by emit, so
        // callers do not notice.
        if (const std::size_t n = lineBreakAt(text, i)) {
            emit(i);
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    // The last line may have no break after it. If the text ends in a break, start equals the size
    // and the empty rest is skipped.
    emit(text.size());
}

std::string_view trimEntryLine(std::string_view line) {
    while (std::size_t n = blankPrefix(line)) line.remove_prefix(n);
    while (std::size_t n = blankSuffix(line)) line.remove_suffix(n);
    return line;
}

std::optional<std::string> hostFromEntryLine(std::string_view line) {
    line = trimEntryLine(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    // "example.com/24" gives "example.com", while "/24" leaves an empty host and so no result.
    line = line.substr(0, line.find('/'));
    if (line.empty()) return std::nullopt;
    return lowercasedHost(line);
}

std::unordered_set<std::string> hostsInText(std::string_view text) {
    std::unordered_set<std::string> hosts;
    forEachEntryLine(text, [&](std::string_view line) {
        // The set merges entries that differ only in case or after the slash: "Example.com/24" and
        // "example.com" give one host.
        if (auto host = hostFromEntryLine(line)) hosts.insert(std::move(*host));
    });
    return hosts;
}

bool isLiteralIPHost(std::string_view host) {
    return ipAddressFamily(host) != AF_UNSPEC;
}

std::string lowercasedHost(std::string_view text) {
    std::string out(text);
    bool ascii = true;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        if (u >= 'A' && u <= 'Z') c = static_cast<char>(u + ('a' - 'A'));
    }
    if (ascii) return out;
    std::string lowered;
    // Starts again from the original text, since the loop may have lowered part of its copy before
    // it met a non-ASCII byte. The root locale keeps the result independent of the user's
    // language; under Turkish rules "I" would not become "i".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered;
}

bool hasUsablePrefix(std::string_view entry) {
    const auto slash = entry.find('/');
    // A bare address is fine: EntryResolver adds the full-length prefix.
    if (slash == std::string_view::npos) return true;
    const int family = ipAddressFamily(entry.substr(0, slash));
    if (family == AF_UNSPEC) return true;
    const std::string_view bits = entry.substr(slash + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
    // Parsing must use up all the text: "24x" stops early, "-1" has no digits where one is needed,
    // and a number too large for unsigned sets ec.
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size()) return false;
    return value <= (family == AF_INET ? 32u : 128u);
}

std::optional<UnusableEntry> firstUnusableEntry(std::string_view text) {
    int line = 1;
    std::size_t start = 0;
    auto check = [&](std::size_t end) -> std::optional<UnusableEntry> {
        const std::string_view entry = trimEntryLine(text.substr(start, end - start));
        // Skipped lines return nothing too, but the loop below still counts them.
        if (entry.empty() || entry.front() == '#' || hasUsablePrefix(entry)) return std::nullopt;
        return UnusableEntry{line, std::string(entry)};
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = lineBreakAt(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        // Checked before the counter moves on, so the number belongs to the line that ends here.
        if (auto bad = check(i)) return bad;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') n = 2;
        i += n;
        start = i;
        ++line;
    }
    return check(text.size());
}

}  // namespace kova
