// Management lines to events, and events to the helper's state reports.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper/ManagementProtocol.h"
#include "helper/TunnelTracker.h"

namespace kova::helper {
namespace {

// Raw management lines are turned into typed events, and those events drive a TunnelTracker whose
// steps hold the reports the application gets. The first tests check single stages: parsing,
// extracting reasons and options from log texts, cutting a byte stream into lines, and replacing
// invalid UTF-8. The tracker tests then replay whole runs through the real parser, so a change in
// parsing shows up there too. A run begins with started() and ends with openVpnExited(), and the
// final state must be reported once however the run ends.
TEST(ManagementProtocol, ReadsTheLinesTheHelperActsOn) {
    auto state =
        parseManagementLine(">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,\r");
    // Each type check comes before std::get, which would throw on the wrong alternative. The
    // trailing carriage return on the line must not get in the way.
    ASSERT_TRUE(std::holds_alternative<MgmtState>(state));
    EXPECT_EQ(std::get<MgmtState>(state).name, "CONNECTED");
    EXPECT_EQ(std::get<MgmtState>(state).detail, "SUCCESS");
    EXPECT_EQ(std::get<MgmtState>(state).remoteAddress, "192.0.2.1");

    auto bytes = parseManagementLine(">BYTECOUNT:18446744073709551615,42");
    ASSERT_TRUE(std::holds_alternative<MgmtByteCount>(bytes));
    // The largest 64-bit unsigned value, so reading through a signed type would fail here. A
    // negative count makes the line MgmtOther instead of wrapping round to a huge number.
    EXPECT_EQ(std::get<MgmtByteCount>(bytes).received, 18446744073709551615ull);
    EXPECT_EQ(std::get<MgmtByteCount>(bytes).sent, 42u);
    EXPECT_TRUE(std::holds_alternative<MgmtOther>(parseManagementLine(">BYTECOUNT:-1,2")));

    auto log = parseManagementLine(
        ">LOG:1700000000,,AUTH: Received control message: AUTH_FAILED,VERSION_OUTDATED");
    ASSERT_TRUE(std::holds_alternative<MgmtLog>(log));
    EXPECT_EQ(authFailureReason(std::get<MgmtLog>(log).text), "VERSION_OUTDATED");
    // An empty string means refused without a reason, while nullopt means the text is no refusal.
    // AUTH_FAILEDX shows that a matching beginning is not enough.
    EXPECT_EQ(authFailureReason("AUTH: Received control message: AUTH_FAILED"), "");
    EXPECT_EQ(authFailureReason("AUTH: Received control message: AUTH_FAILEDX"), std::nullopt);
    EXPECT_EQ(authFailureReason("something else"), std::nullopt);

    auto pushed = pushedOptions(
        "PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,dhcp-option DNS "
        "10.8.0.1,ping 10'");
    ASSERT_TRUE(pushed);
    // The PUSH_REPLY word and the closing quote are dropped, and only commas separate options, so
    // blanks inside one survive.
    EXPECT_EQ(*pushed, (std::vector<std::string>{"route-gateway 10.8.0.1",
                                                 "dhcp-option DNS 10.8.0.1", "ping 10"}));

    auto password = parseManagementLine(">PASSWORD:Need 'Auth' username/password");
    ASSERT_TRUE(std::holds_alternative<MgmtPasswordRequest>(password));
    EXPECT_EQ(std::get<MgmtPasswordRequest>(password).what, "Auth");
    EXPECT_FALSE(std::get<MgmtPasswordRequest>(password).failed);
    EXPECT_TRUE(
        std::holds_alternative<MgmtHold>(parseManagementLine(">HOLD:Waiting for hold release:0")));
    // Quotes and backslashes are escaped, but the line break is removed, since it would end the
    // command early.
    EXPECT_EQ(quoteManagementArgument("a\"b\\c\nd"), "\"a\\\"b\\\\cd\"");
}

// One scripted run: management lines, "exit" for OpenVPN ending, "disconnect"
// for the user's request; the reports the application must see, in order.
struct ScriptedRun {
    const char* name;
    std::vector<std::string> script;
    std::vector<std::string> reports;  // "code" or "code:error"
};

// The error is added only when the key is present, so an expected "3" also asserts that no error
// was sent.
std::string describe(const HelperStateReport& r) {
    std::string s = std::to_string(r.state);
    if (r.info.contains("error")) s += ":" + r.info["error"].get<std::string>();
    return s;
}

// Reads end anywhere, even inside a line end or a multi-byte character.
TEST(ManagementLineReader, GivesTheSameLinesWhereverTheReadsEnd) {
    // The first line keeps its carriage return, the empty line is delivered, and "rest" is held
    // back because no line break has followed it.
    const std::string stream = ">STATE:1,CONNECTED\r\n>LOG:1,I,caf\xc3\xa9\n\n>BYTECOUNT:1,2\nrest";
    const std::vector<std::string> expected = {">STATE:1,CONNECTED\r", ">LOG:1,I,caf\xc3\xa9", "",
                                               ">BYTECOUNT:1,2"};
    // The first line is 18 characters, so reads of 19 bytes end between its carriage return and
    // line feed, and reads of 20 just after them. Sizes 1 and 3 split the two-byte character, and
    // 64 takes the whole stream at once.
    for (const std::size_t piece : {1u, 2u, 3u, 19u, 20u, 64u}) {
        SCOPED_TRACE(piece);
        ManagementLineReader reader;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            reader.append(std::string_view(stream).substr(at, piece),
                          [&](std::string_view line) { lines.emplace_back(line); });
        }
        EXPECT_EQ(lines, expected);
    }
}

// What a server sends reaches the application in JSON, which carries only UTF-8.
TEST(ManagementProtocol, TextsAreValidUtf8) {
    struct Case {
        const char* name;
        std::string line;
        std::string text;
    };
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    // Each byte that can't be part of a valid sequence gets its own replacement: the cut sequence
    // gives two, the surrogate three, the value beyond the range four.
    const std::vector<Case> cases = {
        {"Latin-1 byte", ">FATAL:caf\xe9 closed", "caf" + r + " closed"},
        {"stray continuation byte",
         ">FATAL:a\x80"
         "b",
         "a" + r + "b"},
        {"cut sequence at the end", ">FATAL:ab\xe2\x80", "ab" + r + r},
        {"overlong slash", ">FATAL:\xc0\xaf", r + r},
        {"surrogate", ">FATAL:\xed\xa0\x80", r + r + r},
        {"beyond U+10FFFF", ">FATAL:\xf4\x90\x80\x80", r + r + r + r},
        {"well-formed kept", ">FATAL:\xc3\xa9\xe2\x80\x93\xf0\x9f\x94\x92",
         "\xc3\xa9\xe2\x80\x93\xf0\x9f\x94\x92"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = parseManagementLine(c.line);
        ASSERT_TRUE(std::holds_alternative<MgmtFatal>(event));
        EXPECT_EQ(std::get<MgmtFatal>(event).text, c.text);
    }
    // The error a failed run reports is such a text.
    TunnelTracker tracker("");
    (void)tracker.onEvent(
        parseManagementLine(">LOG:1,E,AUTH: Received control message: AUTH_FAILED,Abo \xfc"
                            "berf\xe4"
                            "llig"));
    // The reason is remembered from the log line and reported only at the exit. started() was not
    // called, so this is the tracker's only report so far.
    const auto step = tracker.openVpnExited("exit status 1");
    ASSERT_EQ(step.reports.size(), 1u);
    EXPECT_EQ(step.reports[0].info.value("error", ""), "Abo " + r + "berf" + r + "llig");
}

TEST(TunnelTracker, ReportsEachRunOnceWithTheRightCodes) {
    const std::string connected = ">STATE:1,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,";
    // The error comes from the best account the run gave: the server's reason, a reconnect detail
    // or a fatal text, and the exit status only when nothing else was said. RECONNECTING is
    // harmless before CONNECTED but ends the run after it.
    const std::vector<ScriptedRun> runs = {
        {"connects, then the user disconnects",
         {">STATE:1,CONNECTING,,,,,,", connected, "disconnect", ">STATE:2,EXITING,SIGTERM,,,,,",
          "exit"},
         {"1", "2", "0"}},
        {"the server refuses this application version",
         {">STATE:1,WAIT,,,,,,",
          ">LOG:1,,AUTH: Received control message: AUTH_FAILED,VERSION_OUTDATED",
          ">STATE:2,EXITING,auth-failure,,,,,", "exit"},
         {"1", "3:VERSION_OUTDATED"}},
        {"a refusal without a reason",
         {">LOG:1,,AUTH: Received control message: AUTH_FAILED",
          ">STATE:2,EXITING,auth-failure,,,,,", "exit"},
         {"1", "3:AUTH_FAILED"}},
        {"before the tunnel is up OpenVPN moves on to the next entry by itself",
         {">STATE:1,RECONNECTING,tls-error,,,,,", connected},
         {"1", "2"}},
        {"every entry failed",
         {">STATE:1,RECONNECTING,tls-error,,,,,", "exit"},
         {"1", "3:tls-error"}},
        {"a connected tunnel breaks: reported at once without an error (the application says "
         "\"Connection lost\"), OpenVPN is stopped, its exit adds nothing",
         {connected, ">STATE:3,RECONNECTING,ping-restart,,,,,", "exit"},
         {"1", "2", "3"}},
        {"OpenVPN dies without a word",
         {">FATAL:Cannot open TUN/TAP dev", "exit"},
         {"1", "3:Cannot open TUN/TAP dev"}},
        {"OpenVPN exits silently", {"exit"}, {"1", "3:OpenVPN stopped (exit status 1)"}},
        {"a second disconnect adds nothing",
         {connected, "disconnect", "disconnect", "exit", "disconnect"},
         {"1", "2", "0"}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        TunnelTracker tracker("0.0.0.0/1 via VPN");
        std::vector<std::string> seen;
        auto take = [&seen](const TunnelTracker::Step& step) {
            for (const auto& r : step.reports) seen.push_back(describe(r));
        };
        // Produces the "1" that opens each expected list; CONNECTING and WAIT add nothing to it.
        take(tracker.started());
        for (const auto& item : run.script) {
            if (item == "exit") {
                take(tracker.openVpnExited("exit status 1"));
            } else if (item == "disconnect") {
                take(tracker.disconnectRequested());
            } else {
                take(tracker.onEvent(parseManagementLine(item)));
            }
        }
        // Comparing the full lists catches wrong order and surplus reports as well as missing
        // ones.
        EXPECT_EQ(seen, run.reports);
    }
}

TEST(TunnelTracker, TunnelUpCarriesRoutesEndpointAndCounters) {
    TunnelTracker tracker("0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN");
    (void)tracker.started();
    auto step = tracker.onEvent(
        parseManagementLine(">STATE:1,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,"));
    ASSERT_EQ(step.reports.size(), 1u);
    EXPECT_EQ(step.reports[0].state, kStateUp);
    EXPECT_EQ(step.reports[0].info["routes"], "0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN");
    EXPECT_EQ(step.reports[0].info["endpoint"], "192.0.2.1");
    EXPECT_FALSE(step.stopOpenVpn);
    (void)tracker.onEvent(parseManagementLine(">BYTECOUNT:1000,2000"));
    EXPECT_EQ(tracker.bytesReceived(), 1000u);
    EXPECT_EQ(tracker.bytesSent(), 2000u);
    auto broken = tracker.onEvent(parseManagementLine(">STATE:3,RECONNECTING,ping-restart,,,,,"));
    // The tracker only asks for the stop through the step it returns; carrying it out is the
    // caller's part. It counts as disconnected from here on, before any exit is reported.
    EXPECT_TRUE(broken.stopOpenVpn);
    EXPECT_FALSE(tracker.connected());
}

}  // namespace
}  // namespace kova::helper
