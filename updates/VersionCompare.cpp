/*
 * Splits both texts into numbers and lets the first differing component decide, so 1.10 is newer
 * than 1.9 although it sorts lower as text.
 */
#include "updates/VersionCompare.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kova {

namespace {

// The integer the component's leading digits form; saturates rather than overflowing.
std::uint64_t leadingNumber(std::string_view component) {
    // Below this cap, value * 10 + 9 still fits in 64 bits. A value that reaches UINT64_MAX stays
    // there, so two such oversized components compare as equal.
    constexpr std::uint64_t kCap = UINT64_MAX / 10 - 9;
    std::uint64_t value = 0;
    for (char c : component) {
        if (c < '0' || c > '9') break;
        value = value < kCap ? value * 10 + static_cast<std::uint64_t>(c - '0') : UINT64_MAX;
    }
    return value;
}

std::vector<std::uint64_t> components(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // After the last dot, dot - start is a huge count that substr cuts to the end of the text.
        // Empty text still gives one component, 0.
        parts.push_back(leadingNumber(text.substr(start, dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

bool isVersion(std::string_view candidate, std::string_view current) {
    auto a = components(candidate);
    auto b = components(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::uint64_t x = i < a.size() ? a[i] : 0;
        std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace kova
