#include <gtest/gtest.h>

#include "discovery/ProbeResult.h"
#include "tests/support/ServerRecords.h"

using kova::Json;
using kova::ProbeTarget;

namespace {

TEST(ProbeKey, JoinsHostPortAndKindWithAbsentPartsEmpty) {
    EXPECT_EQ(kova::keyForHost("de1.example", 1194, "echo"), "de1.example:1194>echo");
    EXPECT_EQ(kova::keyForHost(std::nullopt, 443, std::nullopt), ":443>");
    EXPECT_EQ(kova::keyForHost("10.0.0.1", -1, std::nullopt), "10.0.0.1:-1>");
}

// The probe reads the same port, secret and ballast as the configuration does: one
// reading of each field, whatever form the directory sent it in.
TEST(ProbeTarget, IsMadeFromRecordsWithAHost) {
    struct Row {
        const char* name;
        Json record;
        std::optional<ProbeTarget> target;
    };
    const Row rows[] = {
        {"defaults", {{"host", "de1.example"}}, ProbeTarget{.host = "de1.example", .port = 1194}},
        {"every field",
         {{"host", "10.1.2.3"}, {"port", 443}, {"secret", 77}, {"ballast", 300}},
         ProbeTarget{.host = "10.1.2.3", .port = 443, .secret = 77, .ballast = 300}},
        {"numbers given as text",
         {{"host", "h"}, {"port", "443"}, {"secret", " 77"}, {"ballast", "-3"}},
         ProbeTarget{.host = "h", .port = 443, .secret = 77, .ballast = -3}},
        {"fractions are cut",
         {{"host", "h"}, {"port", 443.9}, {"secret", 7.5}},
         ProbeTarget{.host = "h", .port = 443, .secret = 7}},
        // Secrets are 32-bit values: larger ones are not a secret at all.
        {"secret beyond 32 bits",
         {{"host", "h"}, {"secret", 4294967295LL}, {"ballast", 4294967297LL}},
         ProbeTarget{.host = "h", .port = 1194}},
        {"text that is not a number",
         {{"host", "h"}, {"port", "443x"}, {"secret", "seven"}},
         ProbeTarget{.host = "h", .port = 1194}},
        {"negative port is kept for the prober to skip",
         {{"host", "h"}, {"port", -5}},
         ProbeTarget{.host = "h", .port = -5}},
        {"no host", {{"port", 443}}, std::nullopt},
        {"empty host", {{"host", ""}}, std::nullopt},
        {"host not text", {{"host", 5}}, std::nullopt},
        {"host with a blank", {{"host", "h x"}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const kova::ServerRecord record = kova::test::record(row.record);
        const auto target = kova::targetForServer(record);
        EXPECT_EQ(target, row.target);
        // Ranking looks results up under the record's own key: it must be its target's.
        ASSERT_EQ(record.probeKey().has_value(), target.has_value());
        if (target) {
            EXPECT_EQ(*record.probeKey(), kova::keyForTarget(*target));
        }
    }
}

TEST(ProbeTarget, RecordsWithTheSameHostAndPortShareAKey) {
    const auto a = kova::test::record({{"host", "h"}, {"port", 1194}, {"id", 1}});
    const auto b = kova::test::record({{"host", "h"}, {"id", 2}, {"secret", 9}});
    const auto c = kova::test::record({{"host", "h"}, {"port", 443}});
    EXPECT_EQ(a.probeKey(), "h:1194>echo");
    EXPECT_EQ(a.probeKey(), b.probeKey());
    EXPECT_NE(a.probeKey(), c.probeKey());
    // A target without a kind is keyed by its host.
    EXPECT_EQ(kova::keyForTarget(ProbeTarget{.host = "h", .port = 1, .exit = std::nullopt}),
              "h:1>h");
}

}  // namespace
