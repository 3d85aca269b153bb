/*
 * Checks how servers are ordered, annotated with probe results and narrowed down to one
 * preselected server. JSON rows become records through the shared helpers and go into
 * KOVARankServers with a map of results, and the list it returns is compared by name or by
 * annotation. Preselection takes a list that is already in order, so its table sets reach directly
 * and skips ranking.
 */
#include <gtest/gtest.h>

#include "discovery/ServerRanking.h"
#include "tests/support/ServerRecords.h"

using kova::AccessClass;
using kova::Json;
using kova::KOVAProbeResult;
using kova::ProbeResults;

namespace {

using kova::ServerList;
using kova::test::records;

std::vector<std::string> names(const ServerList& ranked) {
    std::vector<std::string> out;
    for (const auto& r : ranked) out.push_back(r->name.value_or(""));
    return out;
}

// Has to match the key that ranking derives from a record; otherwise the result is not found and
// the record stays unmeasured.
std::string keyOf(const char* host, long port) {
    return kova::keyForHost(std::string(host), port, std::string("echo"));
}

TEST(ServerRanking, TiersThenPriorityThenDirectoryOrder) {
    struct Row {
        const char* name;
        Json servers;
        std::vector<std::string> expected;
    };
    // The tier is compared before the priority: C with 50 goes ahead of A with 5, and D comes last
    // despite its 1. B has no priority, counts as 999 and so follows A. F and H tie at 1 and keep
    // their input order, as do E and G at 2.
    const Row rows[] = {
        {"personal first, censored last, absent priority 999",
         {{{"name", "A"}, {"priority", 5}},
          {{"name", "B"}},
          {{"name", "C"}, {"personal", true}, {"priority", 50}},
          {{"name", "D"}, {"censored", true}, {"priority", 1}}},
         {"C", "A", "B", "D"}},
        {"equal tier and priority keep directory order",
         {{{"name", "E"}, {"priority", 2}},
          {{"name", "F"}, {"priority", 1}},
          {{"name", "G"}, {"priority", 2}},
          {{"name", "H"}, {"priority", 1}}},
         {"F", "H", "E", "G"}},
        {"personal and censored together is personal; priority as text counts",
         {{{"name", "I"}, {"censored", true}},
          {{"name", "J"}, {"priority", "3"}},
          {{"name", "K"}, {"personal", true}, {"censored", true}, {"priority", 900}}},
         {"K", "J", "I"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The result map is empty, so the order must come from the records alone.
        EXPECT_EQ(names(kova::KOVARankServers(records(row.servers), {})), row.expected);
    }
}

// Entries that are not objects never become records, so nothing can rank, preselect
// or connect them.
TEST(ServerRanking, EntriesThatAreNotObjectsAreLeftOut) {
    const Json lists[] = {Json::array({1}), Json::array({nullptr}), Json::array({"x", {1}})};
    for (const auto& list : lists) {
        SCOPED_TRACE(list.dump());
        const ServerList ranked = kova::KOVARankServers(records(list), {});
        EXPECT_TRUE(ranked.empty());
        EXPECT_FALSE(kova::KOVAPreselectedServer(ranked));
    }
    // Dropping the other entries must not disturb the objects around them, which keep their order.
    Json mixed = Json::array({1, {{"name", "A"}}, nullptr, {{"name", "B"}}});
    EXPECT_EQ(names(kova::KOVARankServers(records(mixed), {})),
              (std::vector<std::string>{"A", "B"}));
}

TEST(ServerRanking, AccessClassBoundaries) {
    struct Row {
        std::int64_t reach, speed;
        AccessClass expected;
    };
    // Reach is judged before speed: 3 is unreachable and 0 unmeasured, even at a speed of 500.
    // With reach 1, speeds below 50 are weak, 50 to 179 fair and 180 upwards good. A speed of 0 is
    // a measurement and so weak, while -1 means that none was taken.
    const Row rows[] = {
        {1, 49, AccessClass::Weak},        {1, 50, AccessClass::Fair},
        {1, 179, AccessClass::Fair},       {1, 180, AccessClass::Good},
        {1, -1, AccessClass::Unmeasured},  {3, 500, AccessClass::Unreachable},
        {0, 500, AccessClass::Unmeasured}, {1, 0, AccessClass::Weak},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "reach " << row.reach << " speed " << row.speed);
        // The three figures are latency, speed and reach, in that order.
        ProbeResults results{{keyOf("192.0.2.1", 443), {12, row.speed, row.reach}}};
        ServerList ranked = kova::KOVARankServers(
            records(Json::array({{{"host", "192.0.2.1"}, {"port", 443}}})), results);
        EXPECT_EQ(ranked[0].access, row.expected);
        EXPECT_EQ(ranked[0].speed, row.speed);
        EXPECT_EQ(ranked[0].reach, row.reach);
        EXPECT_EQ(ranked[0].rtt, 12);
    }
    EXPECT_EQ(kova::accessClassFor(std::nullopt), AccessClass::Unmeasured);
}

TEST(ServerRanking, AnnotationsFollowTheProbeKeyOfEachRecord) {
    // No port probes 1194 (a text port is the same port); same host and port share; no
    // host is never measured.
    const ServerList servers = records({{{"name", "a"}, {"host", "192.0.2.1"}},
                                        {{"name", "b"}, {"host", "192.0.2.1"}, {"port", 1194}},
                                        {{"name", "c"}, {"host", "192.0.2.1"}, {"port", 443}},
                                        {{"name", "d"}, {"port", 1194}},
                                        {{"name", "e"}, {"host", "192.0.2.1"}, {"port", "1194"}}});
    // The only result is for port 1194, so "c" on port 443 stays unmeasured although its host is
    // the same.
    ProbeResults results{{keyOf("192.0.2.1", 1194), {20, 300, 1}}};
    const ServerList ranked = kova::KOVARankServers(servers, results);
    // All five records share tier and priority, so ranking keeps the input order and index i means
    // the same record in both lists.
    const bool measured[] = {true, true, false, false, true};
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        SCOPED_TRACE(*ranked[i]->name);
        EXPECT_EQ(ranked[i].rtt, measured[i] ? 20 : -1);
        EXPECT_EQ(ranked[i].speed, measured[i] ? 300 : -1);
        EXPECT_EQ(ranked[i].reach, measured[i] ? 1 : 0);
        EXPECT_EQ(ranked[i].access, measured[i] ? AccessClass::Good : AccessClass::Unmeasured);
    }
    EXPECT_EQ(servers[0].rtt, -1);  // the input is never annotated
}

TEST(ServerRanking, PreselectionSkipsUnreachableServers) {
    // Gives each record its position as id, so the expected number in a row is an index into its
    // reaches.
    auto list = [](std::vector<int> reaches) {
        ServerList ranked = records(Json::array());
        for (std::size_t i = 0; i < reaches.size(); ++i) {
            ranked.push_back(kova::test::record({{"id", static_cast<int>(i)}}));
            ranked.back().reach = reaches[i];
        }
        return ranked;
    };
    struct Row {
        const char* name;
        std::vector<int> reaches;
        std::optional<int> expected;
    };
    // Only reach 3 is passed over, and the first of the others wins. In {3, 0, 1} the unprobed
    // server at index 1 is chosen ahead of the reachable one after it. If all are 3, the first is
    // still offered.
    const Row rows[] = {
        {"empty list", {}, std::nullopt},
        {"all unreachable gives the first", {3, 3, 3}, 0},
        {"first two unreachable gives the third", {3, 3, 1, 1}, 2},
        {"unprobed counts as usable", {3, 0, 1}, 1},
        {"first usable", {1, 3}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto chosen = kova::KOVAPreselectedServer(list(row.reaches));
        // Fatal, because the id check below reads row.expected and relies on both sides holding a
        // value.
        ASSERT_EQ(chosen.has_value(), row.expected.has_value());
        if (chosen) {
            EXPECT_EQ((*chosen)->id, *row.expected);
        }
    }
}

}  // namespace
