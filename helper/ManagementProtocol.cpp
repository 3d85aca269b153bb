/*
 * Turns single lines of OpenVPN's management stream into typed events, and picks authentication
 * failures and pushed options out of log texts. Each line is first made valid UTF-8, then matched
 * by its prefix and cut at ASCII commas or quotes, which cannot split a multi-byte character.
 * Lines that match no known prefix are kept whole as MgmtOther. The functions share no state, and
 * their results own their strings, so nothing returned points into the input.
 */
#include "helper/ManagementProtocol.h"

#include <charconv>

namespace kova::helper {
namespace {

// The last part keeps any commas left over: "a,b,c,d" with maxParts 3 gives "a", "b" and "c,d".
// There is always at least one part, even for empty text, so callers may use back(). The parts are
// views into the caller's text.
std::vector<std::string_view> splitCommas(std::string_view s, std::size_t maxParts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < maxParts) {
        const auto comma = s.find(',');
        if (comma == std::string_view::npos) break;
        parts.push_back(s.substr(0, comma));
        s.remove_prefix(comma + 1);
    }
    parts.push_back(s);
    return parts;
}

// The whole text must be a decimal number that fits 64 bits: "12x", "-1", an empty text and an
// overflow all give nullopt.
std::optional<std::uint64_t> parseCount(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8SequenceLength(std::string_view s) {
    // Reads s[0] unchecked, so the caller must pass non-empty text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    // The length test must come first, because byte(1) and the loop below read without bounds
    // checks.
    if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = utf8SequenceLength(text);
        // Only one byte is dropped per replacement character, so reading resumes at the very next
        // byte: E2 82 41 becomes two replacements followed by "A".
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

MgmtEvent parseManagementLine(std::string_view raw) {
    const std::string text = validUtf8(raw);
    std::string_view line = text;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (startsWith(line, ">STATE:")) {
        auto f = splitCommas(line.substr(7), 9);
        MgmtState s;
        if (f.size() > 1) s.name = std::string(f[1]);
        if (f.size() > 2) s.detail = std::string(f[2]);
        if (f.size() > 4) s.remoteAddress = std::string(f[4]);
        return s;
    }
    if (startsWith(line, ">BYTECOUNT:")) {
        auto f = splitCommas(line.substr(11), 2);
        if (f.size() == 2) {
            auto in = parseCount(f[0]);
            auto out = parseCount(f[1]);
            if (in && out) return MgmtByteCount{*in, *out};
        }
        return MgmtOther{std::string(line)};
    }
    if (startsWith(line, ">LOG:")) {
        // The limit of 3 keeps commas inside the message: "1,I,a,b" gives "a,b". With fewer fields
        // the last one is taken.
        auto f = splitCommas(line.substr(5), 3);
        return MgmtLog{std::string(f.size() == 3 ? f[2] : f.back())};
    }
    if (startsWith(line, ">FATAL:")) return MgmtFatal{std::string(line.substr(7))};
    if (startsWith(line, ">HOLD:")) return MgmtHold{};
    if (startsWith(line, ">PASSWORD:")) {
        const std::string_view rest = line.substr(10);
        MgmtPasswordRequest p;
        p.failed = startsWith(rest, "Verification Failed");
        const auto open = rest.find('\'');
        // Without a complete pair of quotes, close is npos and what keeps its default.
        const auto close = open == std::string_view::npos ? open : rest.find('\'', open + 1);
        if (close != std::string_view::npos)
            p.what = std::string(rest.substr(open + 1, close - open - 1));
        return p;
    }
    return MgmtOther{std::string(line)};
}

std::optional<std::string> authFailureReason(std::string_view logText) {
    constexpr std::string_view kPrefix = "AUTH: Received control message: AUTH_FAILED";
    if (!startsWith(logText, kPrefix)) return std::nullopt;
    std::string_view rest = logText.substr(kPrefix.size());
    if (rest.empty()) return std::string();
    // An empty string means a failure without a reason, nullopt another message. Text running on
    // without a comma is such another message.
    if (rest.front() != ',') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.remove_suffix(1);
    return std::string(rest);
}

std::optional<std::vector<std::string>> pushedOptions(std::string_view logText) {
    constexpr std::string_view kPrefix = "PUSH: Received control message: 'PUSH_REPLY,";
    if (!startsWith(logText, kPrefix)) return std::nullopt;
    std::string_view rest = logText.substr(kPrefix.size());
    // Searching from the end lets quotes inside the options survive and drops whatever follows the
    // closing one.
    const auto quote = rest.rfind('\'');
    if (quote != std::string_view::npos) rest = rest.substr(0, quote);
    std::vector<std::string> options;
    for (auto part : splitCommas(rest, 10000)) {
        if (!part.empty()) options.emplace_back(part);
    }
    return options;
}

std::string quoteManagementArgument(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Line breaks are dropped, not escaped, so the argument cannot end the command line early.
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n' || c == '\r') continue;
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace kova::helper
