#include <gtest/gtest.h>

#include "discovery/ProbeResult.h"

using kova::Json;

TEST(ProbeKey, JoinsHostPortAndKindWithAbsentPartsEmpty) {
    EXPECT_EQ(kova::keyForHost("de1.example", 1194, "echo"), "de1.example:1194>echo");
    EXPECT_EQ(kova::keyForHost(std::nullopt, 443, std::nullopt), ":443>");
    EXPECT_EQ(kova::keyForHost("10.0.0.1", -1, std::nullopt), "10.0.0.1:-1>");
}

TEST(ProbeTarget, IsMadeFromRecordsWithAHost) {
    struct Row {
        const char* name;
        Json record;
        std::optional<Json> target;
    };
    const Row rows[] = {
        {"defaults",
         {{"host", "de1.example"}},
         Json{{"host", "de1.example"},
              {"port", 1194},
              {"exit", "echo"},
              {"secret", 0},
              {"ballast", 0}}},
        {"every field",
         {{"host", "10.1.2.3"}, {"port", 443}, {"secret", 77}, {"ballast", 300}},
         Json{{"host", "10.1.2.3"},
              {"port", 443},
              {"exit", "echo"},
              {"secret", 77},
              {"ballast", 300}}},
        // Secrets are 32-bit on the wire: larger record values keep their low 32 bits.
        {"secret beyond 32 bits",
         {{"host", "h"}, {"secret", 4294967295LL}, {"ballast", 4294967297LL}},
         Json{{"host", "h"}, {"port", 1194}, {"exit", "echo"}, {"secret", -1}, {"ballast", 1}}},
        {"no host", {{"port", 443}}, std::nullopt},
        {"empty host", {{"host", ""}}, std::nullopt},
        {"host not text", {{"host", 5}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kova::targetForServer(row.record), row.target);
    }
}

TEST(ProbeTarget, RecordsWithTheSameHostAndPortShareAKey) {
    const auto a = kova::targetForServer({{"host", "h"}, {"port", 1194}, {"id", 1}});
    const auto b = kova::targetForServer({{"host", "h"}, {"id", 2}, {"secret", 9}});
    const auto c = kova::targetForServer({{"host", "h"}, {"port", 443}});
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(kova::keyForTarget(*a), "h:1194>echo");
    EXPECT_EQ(kova::keyForTarget(*a), kova::keyForTarget(*b));
    EXPECT_NE(kova::keyForTarget(*a), kova::keyForTarget(*c));
    // A target without a kind is keyed by its host.
    EXPECT_EQ(kova::keyForTarget({{"host", "h"}, {"port", 1}}), "h:1>h");
}
