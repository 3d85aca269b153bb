#include "helper/ManagementProtocol.h"

#include <charconv>

namespace kova::helper {
namespace {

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

std::optional<std::uint64_t> parseCount(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

MgmtEvent parseManagementLine(std::string_view line) {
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
    if (rest.front() != ',') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.remove_suffix(1);
    return std::string(rest);
}

std::optional<std::vector<std::string>> pushedOptions(std::string_view logText) {
    constexpr std::string_view kPrefix = "PUSH: Received control message: 'PUSH_REPLY,";
    if (!startsWith(logText, kPrefix)) return std::nullopt;
    std::string_view rest = logText.substr(kPrefix.size());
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
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n' || c == '\r') continue;
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace kova::helper
