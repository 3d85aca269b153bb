/*
 * Sends lines into one HeadlessConsoleLog by three routes: an API client, an AppLog and a direct
 * write. It then compares the console stream with the journal behind it. Only lines that came
 * through AppLog reach the console, without their "KOVA: " prefix, while the journal keeps each
 * line in full. The quiet round passes a null stream and expects the same journal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "api/APIClient.h"
#include "app/AppLog.h"
#include "app/HeadlessConsoleLog.h"
#include "core/VirtualMainQueue.h"
#include "tests/support/FakeHttpTransport.h"

using namespace kova;

namespace {

// The API client writes each line to the system log and, through the application
// log, again: the console shows it once, the journal keeps both.
TEST(HeadlessConsoleLogTest, ConsoleShowsTheApplicationLogOnceAndQuietShowsNothing) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "shown");
        std::ostringstream console;
        auto journal = std::make_unique<RecordingLog>();
        // Taken before the move below hands the journal to the log; it stays valid while the log
        // lives.
        RecordingLog& journalLines = *journal;
        HeadlessConsoleLog log(std::move(journal), quiet ? nullptr : &console);
        AppLog appLog(log);

        VirtualMainQueue queue;
        test::FakeHttpTransport transport(queue);
        APIClient client(queue, transport, log, {"http://127.0.0.1:1"});
        client.setLogHandler([&appLog](const std::string& line) { appLog.appendLog(line); });
        client.logEvent("route 1/1 http://127.0.0.1:1/api/login");
        appLog.appendLog("KOVA VPN starting...");
        log.write("[Events] trace abc (this app run)");

        EXPECT_EQ(console.str(), quiet ? ""
                                       : "API: route 1/1 http://127.0.0.1:1/api/login\n"
                                         "KOVA VPN starting...\n");
        EXPECT_EQ(journalLines.lines(),
                  (std::vector<std::string>{"[API] route 1/1 http://127.0.0.1:1/api/login",
                                            "KOVA: API: route 1/1 http://127.0.0.1:1/api/login",
                                            "KOVA: KOVA VPN starting...",
                                            "[Events] trace abc (this app run)"}));
    }
}

}  // namespace
