/*
 * Checks which events EventReporter hands to its sink, how it numbers them, and what text and data
 * they carry. The tests drive the fixture's reporter and read the outcome back from a
 * RecordingEventSink and a RecordingLog. An event reaches the sink only while test mode is on and
 * the directory has not turned diagnostics off; a dropped event uses up no sequence number. Test
 * mode starts off, so a test that expects events has to call setTestMode(true) first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "discovery/EventReporter.h"
#include "tests/discovery/RecordingEventSink.h"
#include "tests/support/CommaDecimalLocale.h"
#include "tests/support/ServerRecords.h"

using kova::EventReporter;
using kova::Json;

namespace {

// sink and log are declared before reporter because members are built in that order, and building
// the reporter already writes the trace line to log. GoogleTest makes a new fixture for each test,
// so sequence numbers and the diagnostics state do not carry over.
class EventReporterTest : public ::testing::Test {
  protected:
    kova::test::RecordingEventSink sink;
    kova::RecordingLog log;
    EventReporter reporter{sink, log, "T0123456789ABCDE"};

    // A ranked record: its probe figures travel with the events.
    const std::optional<kova::ServerRecord> server = [] {
        // The expected events depend on these values: id 42 becomes the server id, the proto list
        // is reported as its first entry, udp6, and rtt 35 with reach 1 becomes the probe object.
        auto record = kova::test::record({{"id", 42},
                                          {"name", "Frankfurt 1"},
                                          {"country", "DE"},
                                          {"host", "h1"},
                                          {"proto", {"udp6", "udp"}},
                                          {"secret", 0}});
        record.rtt = 35;
        record.reach = 1;
        return record;
    }();

    // Needs at least one recorded event, since back() on an empty vector is undefined. The
    // reference may dangle once another event is recorded, because the vector can move its
    // elements.
    const kova::test::RecordingEventSink::Sent& last() { return sink.sent.back(); }
};

TEST_F(EventReporterTest, CreationLogsTheTraceIdAndRandomIdsHaveTheirShape) {
    EXPECT_TRUE(log.contains("[Events] trace T0123456789ABCDE (this app run)"));
    std::regex shape("T[0-9A-F]{15}");
    std::string a = EventReporter::makeTraceId(), b = EventReporter::makeTraceId();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    // Fifteen hex digits allow 2^60 ids, so two equal ones in a row point to a generator that is
    // not random rather than to chance.
    EXPECT_NE(a, b);
}

TEST_F(EventReporterTest, OutsideTestingModeNothingIsSentAndSeqStaysZero) {
    reporter.reportConnect(server, "user", 1);
    reporter.reportDisconnect("user", server, 5);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(reporter.seq(), 0);

    // The two dropped reports must not count: the first event after this switch gets number 1, not
    // 3.
    reporter.setTestMode(true);
    reporter.reportConnect(server, "user", 1);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(last().seq, 1);
    EXPECT_EQ(last().traceId, "T0123456789ABCDE");
    reporter.reportDisconnect(std::nullopt, server, -1);
    EXPECT_EQ(last().seq, 2);
}

TEST_F(EventReporterTest, DiagnosticsFlagFromTheDirectory) {
    reporter.setTestMode(true);
    struct Row {
        const char* name;
        Json directory;
        bool enabled;
    };
    // The rows share one reporter, so each starts from the state the row before left. The text
    // row, for example, has to switch diagnostics back on after two rows that disabled them.
    const Row rows[] = {
        {"absent keeps enabled", Json::object(), true},
        {"false disables", {{"diagnostics", false}}, false},
        {"zero disables", {{"diagnostics", 0}}, false},
        {"text counts as true", {{"diagnostics", "no"}}, true},
        {"one enables", {{"diagnostics", 1}}, true},
        {"null counts as true", {{"diagnostics", nullptr}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t before = sink.sent.size();
        reporter.updateFromDirectory(row.directory);
        EXPECT_EQ(reporter.enabled(), row.enabled);
        reporter.reportError("timeout", server, 3);
        EXPECT_EQ(sink.sent.size(), before + (row.enabled ? 1 : 0));
    }
    // Four of the six rows leave diagnostics on, and just those four events were numbered.
    EXPECT_EQ(reporter.seq(), 4);
}

// The reporter starts enabled, so the first true logs nothing, the first false logs a line and the
// repeated false does not. The empty directory then logs that diagnostics are enabled: a missing
// field means on, not "leave as it was".
TEST_F(EventReporterTest, DiagnosticsChangeIsLoggedOnlyWhenItChanges) {
    reporter.updateFromDirectory({{"diagnostics", true}});
    reporter.updateFromDirectory({{"diagnostics", false}});
    reporter.updateFromDirectory({{"diagnostics", false}});
    reporter.updateFromDirectory(Json::object());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[Events] trace T0123456789ABCDE (this app run)",
                               "[Events] diagnostics disabled by server",
                               "[Events] diagnostics enabled by server",
                           }));
}

TEST_F(EventReporterTest, EachEventTypeCarriesItsDetailsAndData) {
    reporter.setTestMode(true);
    // Both are set after the reporter was built, yet the events must show them, so the reporter
    // has to ask the sink when it reports.
    sink.user = 7;
    sink.route = "https://a.example";
    const Json info = {{"country", "DE"},
                       {"host", "h1"},
                       {"proto", "udp6"},
                       {"obfuscated", 0},
                       {"probe", {{"rtt_ms", 35}, {"reachable", 1}}}};
    auto with = [&](Json data) {
        data.update(info);
        return data;
    };
    struct Row {
        const char* type;
        std::function<void()> report;
        std::string details;
        Json data;
        long long serverId;
    };
    // The absent arguments show the defaults: a failure without a reason is "unknown", a
    // disconnect "user", and a missing stage is "connect". The disconnect's -1 leaves no duration
    // in the data, while 0 is a real value that the error row keeps. 2345 ms is 2.345 s, shown
    // with one decimal as 2.3. The disconnect names its server by id but carries none of the
    // shared server fields; discovery belongs to no single server, so its id is 0.
    const Row rows[] = {
        {"connect", [&] { reporter.reportConnect(server, std::nullopt, 2); }, "Frankfurt 1 (DE)",
         with({{"picked", "auto"}, {"attempt", 2}}), 42},
        {"failure", [&] { reporter.reportFailure(std::nullopt, std::nullopt, server, -5, true); },
         "unknown", with({{"reason", "unknown"}, {"stage", "connect"}, {"will_failover", true}}),
         42},
        {"success", [&] { reporter.reportSuccess(server, 2345, 3, "match"); },
         "connected in 2.3s (match)",
         with({{"elapsed_ms", 2345},
               {"attempts", 3},
               {"verified", "match"},
               {"api_route", "https://a.example"}}),
         42},
        {"error", [&] { reporter.reportError("helper_connection_lost", server, 0); },
         "helper_connection_lost",
         with({{"reason", "helper_connection_lost"}, {"connected_seconds", 0}}), 42},
        {"disconnect",
         [&] { reporter.reportDisconnect(std::nullopt, server, -1); },
         "user",
         {{"reason", "user"}},
         42},
        {"discovery",
         [&] {
             reporter.reportDiscovery(Json::array({{{"server_id", 1}}}));
         },
         "1 servers",
         {{"api_route", "https://a.example"}, {"servers", Json::array({{{"server_id", 1}}})}},
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        row.report();
        EXPECT_EQ(last().type, row.type);
        EXPECT_EQ(last().details, row.details);
        EXPECT_EQ(last().data, row.data);
        EXPECT_EQ(last().serverId, row.serverId);
        EXPECT_EQ(last().userId, 7);
    }
}

TEST_F(EventReporterTest, DetailsReadTheSameInALocaleWithADecimalComma) {
    // Must exist before the report and outlive it. The 1500 ms below print as 1.5, so a separator
    // taken from the locale would show up as 1,5.
    kova::test::CommaDecimalLocale comma;
    if (!comma.available()) GTEST_SKIP() << "no locale compiler (localedef) on this machine";
    char local[16];
    std::snprintf(local, sizeof local, "%.1f", 1.5);
    ASSERT_STREQ(local, "1,5");  // the locale is in force for plain printf
    reporter.setTestMode(true);
    reporter.reportSuccess(server, 1500, 1, "match");
    EXPECT_EQ(last().details, "connected in 1.5s (match)");
}

TEST_F(EventReporterTest, ConnectWithoutNameIsCustomProfileAndWithoutCountryShowsQuestionMark) {
    reporter.setTestMode(true);
    // This record has neither name nor id, which gives the fixed text and server id 0. Neither
    // record was probed, and the second one shows how that is reported: rtt -1 and reachable 0.
    reporter.reportConnect(kova::test::record({{"host", "h"}, {"secret", 0}}), "user", 1);
    EXPECT_EQ(last().details, "custom profile");
    EXPECT_EQ(last().serverId, 0);
    EXPECT_EQ((*last().data)["obfuscated"], 0);
    reporter.reportConnect(kova::test::record({{"name", "Home"}, {"secret", "3"}}), "user", 1);
    EXPECT_EQ(last().details, "Home (?)");
    EXPECT_EQ((*last().data)["obfuscated"], 1);
    EXPECT_EQ((*last().data)["probe"], (Json{{"rtt_ms", -1}, {"reachable", 0}}));
}

TEST_F(EventReporterTest, LongReasonIsCutTo128CharactersInDetailsButKeptInData) {
    reporter.setTestMode(true);
    // Two-byte characters: a byte cut would give 64 characters or split one in half.
    std::string reason;
    // 200 characters of two bytes each make 400 bytes; the cut keeps 128 characters, which are 256
    // bytes.
    for (int i = 0; i < 200; ++i) reason += "\xC3\xA9";  // é
    reporter.reportFailure(reason, "verify", server, 10, false);
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(last().details, expected);
    EXPECT_EQ((*last().data)["reason"], reason);
    EXPECT_EQ(kova::truncateCharacters("abc", 128), "abc");
}

}  // namespace
