// The "Content-Range" field of a 206 answer ("bytes FIRST-LAST/TOTAL", TOTAL "*"
// when unknown), read with range checks: every number fits in 64 bits, none is
// negative, FIRST <= LAST, and LAST < TOTAL when TOTAL is known. A field that
// breaks any of these is no range at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kova {

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> total;  // none for "*"
};

[[nodiscard]] std::optional<ContentRange> parseContentRange(std::string_view value);

}  // namespace kova
