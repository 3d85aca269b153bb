/*
 * Reads the field from left to right: each number is taken off the front of one shared view
 * together with the delimiter after it, so the order of the calls follows the field's format. Any
 * failure rejects the whole field.
 */
#include "api/ContentRange.h"

#include <charconv>

namespace kova {

namespace {

// Reads decimal digits only (no sign, no blanks) up to `stop`.
std::optional<std::int64_t> number(std::string_view& text, char stop) {
    // A zero `stop` means the number runs to the end of the text.
    const auto end = stop ? text.find(stop) : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    // from_chars would accept a leading minus, so digits are checked first.
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value above 64 bits fails here.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    text.remove_prefix(stop ? end + 1 : end);
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    std::string_view text = trimmed(value);
    constexpr std::string_view kUnit = "bytes ";
    if (!text.starts_with(kUnit)) return std::nullopt;
    text.remove_prefix(kUnit.size());
    ContentRange range;
    auto first = number(text, '-');
    auto last = first ? number(text, '/') : std::nullopt;
    if (!first || !last || *first > *last) return std::nullopt;
    range.first = *first;
    range.last = *last;
    if (text == "*") return range;
    auto total = number(text, '\0');
    // LAST is a zero-based position: "bytes 0-99/100" passes, "bytes 0-100/100" doesn't.
    if (!total || !text.empty() || *last >= *total) return std::nullopt;
    range.total = total;
    return range;
}

}  // namespace kova
