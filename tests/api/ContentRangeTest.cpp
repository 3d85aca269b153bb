/*
 * Parses a table of Content-Range texts and compares each outcome with the expected one. A row
 * either names the range, whose first, last and total are then compared, or expects no range at
 * all. A total given as "*" is still a valid range, with an empty total.
 */
#include <gtest/gtest.h>

#include <limits>

#include "api/ContentRange.h"

using kova::ContentRange;
using kova::parseContentRange;

TEST(ContentRangeTest, NumbersAreRangeCheckedAndMalformedFieldsAreNoRange) {
    // Both positions are inclusive, so the largest total, kMax, goes with a last byte of kMax - 1.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Row {
        const char* text;
        std::optional<ContentRange> expected;
    };
    const Row rows[] = {
        {"bytes 500-999/1000", ContentRange{500, 999, 1000}},
        {"  bytes 0-0/1 ", ContentRange{0, 0, 1}},
        {"bytes 0-9/*", ContentRange{0, 9, std::nullopt}},
        {"bytes 0-9223372036854775806/9223372036854775807", ContentRange{0, kMax - 1, kMax}},
        // Each of these once reached "total - 1" with a total below zero or past
        // what 64 bits hold.
        {"bytes 500-500/-9223372036854775808", std::nullopt},
        {"bytes 500-500/9223372036854775808", std::nullopt},
        {"bytes 0-99999999999999999999/5", std::nullopt},
        {"bytes -1-5/10", std::nullopt},
        {"bytes +1-5/10", std::nullopt},
        {"bytes 1 -5/10", std::nullopt},
        {"bytes 6-5/10", std::nullopt},   // first after last
        {"bytes 0-10/10", std::nullopt},  // last past the end
        {"bytes 0-9/10x", std::nullopt},
        {"bytes 0-9/", std::nullopt},
        {"bytes */10", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto got = parseContentRange(row.text);
        // Fatal on a mismatch, since the comparisons below read row.expected and need both sides
        // to hold a range.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->first, row.expected->first);
        EXPECT_EQ(got->last, row.expected->last);
        EXPECT_EQ(got->total, row.expected->total);
    }
}
