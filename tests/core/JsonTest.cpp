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
    EXPECT_EQ(kova::jsonInteger(o, "n"), 2);
    EXPECT_EQ(kova::jsonInteger(o, "i"), 7);
    EXPECT_EQ(kova::jsonBool(o, "b"), true);
    EXPECT_FALSE(kova::jsonNumber(Json::array(), "n"));
}
