/*
 * Checks reading and writing of JSON text where failures come back as values, not exceptions.
 * Reading is bounded by size and depth, and the detailed reader reports which bound or rule was
 * broken, while the plain parser just gives nothing. Writing refuses what could not be read back,
 * so both directions agree on the depth limit of 64.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Json.h"

using kova::Json;

TEST(Json, ParseRejectsInvalidTextWithoutThrowing) {
    EXPECT_FALSE(kova::parseJson("{not json"));
    EXPECT_FALSE(kova::parseJson(""));
    EXPECT_TRUE(kova::parseJson("[1,2]")->is_array());
}

TEST(Json, ValuesThatCannotBeSerialisedGiveNothing) {
    struct Row {
        const char* name;
        Json value;
        bool serialisable;
    };
    // These values can all be held in memory, and the problem shows only when they are turned into
    // text. The NaN sits inside an array inside an object, so checking the top level alone would
    // miss it.
    const Row rows[] = {
        {"plain object", Json{{"a", 1}, {"b", "text"}}, true},
        {"invalid utf8 string", Json{{"a", std::string("\xff\xfe")}}, false},
        {"nan nested", Json{{"a", Json::array({1.0, std::nan("")})}}, false},
        {"infinity", Json(std::numeric_limits<double>::infinity()), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kova::serializeJson(row.value).has_value(), row.serialisable);
    }
}

TEST(Json, TypedReadsTolerateAbsentAndMistypedKeys) {
    Json o = {{"s", "x"}, {"n", 2.9}, {"i", 7}, {"b", true}};
    EXPECT_EQ(kova::jsonString(o, "s"), "x");
    EXPECT_FALSE(kova::jsonString(o, "n"));
    // A fraction is cut, not rounded: 2.9 reads as 2. The same key read as a string gives nothing,
    // since numbers are not turned into text.
    EXPECT_EQ(kova::jsonInteger(o, "n"), 2);
    EXPECT_EQ(kova::jsonInteger(o, "i"), 7);
    EXPECT_EQ(kova::jsonBool(o, "b"), true);
    EXPECT_FALSE(kova::jsonNumber(Json::array(), "n"));
}

namespace {
// Depth counts the innermost empty array too: 1 gives "[]" and 3 gives "[[[]]]".
std::string nestedArrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}
}  // namespace

TEST(Json, DocumentsAreBoundedInDepthAndSize) {
    struct Row {
        const char* name;
        std::string text;
        kova::JsonLimits limits;
        long expectedError;  // 0: parses
    };
    const kova::JsonLimits small{.maxBytes = 16, .maxDepth = 3};
    // The small limits are met exactly: two brackets, two quotes and twelve characters make 16
    // bytes, and one more character makes 17. The object row opens four levels against a limit of
    // 3. The cut-off row keeps 70 opening and 30 closing brackets, so it is both unbalanced and
    // too deep, and depth must win.
    const Row rows[] = {
        {"depth at the default limit", nestedArrays(64), {}, 0},
        {"one level past the default", nestedArrays(65), {}, kova::kJsonErrorTooDeep},
        {"100,000 nested arrays", nestedArrays(100000), {}, kova::kJsonErrorTooDeep},
        {"objects count like arrays",
         R"({"a":{"b":{"c":{}}}})",
         {.maxBytes = 100, .maxDepth = 3},
         kova::kJsonErrorTooDeep},
        {"brackets inside strings do not count", R"([["[[[[{{"]])", small, 0},
        {"size at the limit", R"(["0123456789ab"])", small, 0},
        {"one byte past the size limit", R"(["0123456789abc"])", small, kova::kJsonErrorTooLarge},
        {"deep and invalid says too deep",
         nestedArrays(70).substr(0, 100),
         {},
         kova::kJsonErrorTooDeep},
        {"trailing garbage", "[1] x", {}, kova::kJsonErrorInvalid},
        {"invalid utf-8 in a string", "[\"\xff\"]", {}, kova::kJsonErrorInvalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto document = kova::readJsonDocument(row.text, row.limits);
        if (row.expectedError == 0) {
            EXPECT_TRUE(document.ok());
            continue;
        }
        ASSERT_FALSE(document.ok());
        EXPECT_EQ(document.error().domain, kova::kJsonErrorDomain);
        EXPECT_EQ(document.error().code, row.expectedError);
        // The plain parser must refuse the same text under the same limits, though it cannot say
        // why.
        EXPECT_FALSE(kova::parseJson(row.text, row.limits));
    }
}

TEST(Json, ValuesTooDeepToReadBackAreNotSerialised) {
    Json deep = Json::array();
    // The starting array is level 1 and the loop wraps it 63 times, giving exactly 64 levels. The
    // wrap after the loop makes 65, which must be refused.
    for (int i = 1; i < 64; ++i) deep = Json::array({std::move(deep)});
    ASSERT_TRUE(kova::serializeJson(deep));
    EXPECT_TRUE(kova::parseJson(*kova::serializeJson(deep)));
    deep = Json::array({std::move(deep)});
    EXPECT_FALSE(kova::serializeJson(deep));
}
