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

// Ranking keys records directly; the key must be the one their target is stored under.
TEST(ProbeKey, OfARecordIsTheKeyOfItsTarget) {
    struct Row {
        const char* name;
        Json record;
        std::optional<std::string> key;
    };
    const Row rows[] = {
        {"port given", {{"host", "10.1.2.3"}, {"port", 443}}, "10.1.2.3:443>echo"},
        {"port absent probes the default", {{"host", "h"}}, "h:1194>echo"},
        {"port as text is not a port", {{"host", "h"}, {"port", "443"}}, "h:1194>echo"},
        {"port as fraction", {{"host", "h"}, {"port", 443.9}}, "h:443>echo"},
        {"negative port", {{"host", "h"}, {"port", -5}}, "h:-5>echo"},
        {"port beyond 63 bits", {{"host", "h"}, {"port", 18446744073709551615ULL}}, "h:-1>echo"},
        {"record's own exit is not the kind", {{"host", "h"}, {"exit", "other"}}, "h:1194>echo"},
        {"kind absent from the record", {{"host", "h"}, {"port", 1}}, "h:1>echo"},
        {"host missing", {{"port", 443}}, std::nullopt},
        {"host empty", {{"host", ""}, {"port", 443}}, std::nullopt},
        {"host not text", {{"host", 7}}, std::nullopt},
        {"not an object", Json::array({"h", 443}), std::nullopt},
    };
    std::string reused = "previous contents";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto target = kova::targetForServer(row.record);
        ASSERT_EQ(target.has_value(), row.key.has_value());
        EXPECT_EQ(kova::keyForServer(row.record), row.key);
        ASSERT_EQ(kova::keyForServer(row.record, reused), row.key.has_value());
        if (!row.key) continue;
        EXPECT_EQ(kova::keyForTarget(*target), *row.key);
        EXPECT_EQ(reused, *row.key);
    }
}
