/*
 * Turns the two request headers and the file's size and validators into a status, offset and
 * length, without touching the file's content. Checks run from the header's form to its numbers,
 * and a range that starts past the end gives 416.
 */
#include "tools/kova-devbackend/DownloadRange.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace kova::devbackend {

namespace {

// The whole text must be consumed, so "12x" gives nothing, as do empty, negative and overflowing
// input.
std::optional<long long> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

RangePlan whole(const FileVersion& file) {
    return RangePlan{200, 0, file.size, ""};
}

}  // namespace

RangePlan planDownloadRange(const std::string& range, const std::string& ifRange,
                            const FileVersion& file) {
    constexpr std::string_view kUnit = "bytes=";
    if (range.empty() || range.rfind(kUnit, 0) != 0) return whole(file);
    if (!ifRange.empty() && ifRange != file.etag && ifRange != file.lastModified) {
        return whole(file);
    }
    std::string_view rangeText = std::string_view(range).substr(kUnit.size());
    if (rangeText.find(',') != std::string_view::npos) return whole(file);
    auto dash = rangeText.find('-');
    if (dash == std::string_view::npos) return whole(file);
    auto first = number(rangeText.substr(0, dash));
    auto last = number(rangeText.substr(dash + 1));
    long long start = 0;
    long long end = file.size - 1;
    if (first) {
        start = *first;
        if (last) {
            if (*last < start) return whole(file);
            // Ends are inclusive and clamped: with 1000 bytes, "bytes=900-5000" becomes 900-999,
            // length 100.
            end = std::min(*last, file.size - 1);
        }
    } else if (last && *last > 0) {
        // With 1000 bytes, "bytes=-200" starts at 800, and "bytes=-5000" starts at 0.
        start = std::max(0LL, file.size - *last);  // suffix range: the last N bytes
    } else {
        return whole(file);
    }
    // An empty file ends up here for any usable range, since start 0 already equals its size.
    if (start >= file.size) {
        return RangePlan{416, 0, 0, "bytes */" + std::to_string(file.size)};
    }
    return RangePlan{206, start, end - start + 1,
                     "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                         std::to_string(file.size)};
}

}  // namespace kova::devbackend
