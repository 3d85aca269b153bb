// The route race for real: libcurl against three loopback peers, one that accepts and
// never answers, one that refuses, one that answers. A short head start keeps it quick;
// the long stagger shows that the refusal, not a timer, launches the answering route.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "api/APIClient.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "core/EventLoopMainQueue.h"
#include "core/SystemLog.h"
#include "tests/api/LoopbackPeers.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

TEST(RaceOverLoopback, RefusalMovesOnTheAnswerWinsAndTheSilentRouteIsDropped) {
    test::SilentListener silent;
    test::RefusingPort refusing;
    test::LoopbackHttpServer answering;
    std::atomic<int> hits{0};
    std::string agentSeen;
    answering.server().Get("/api/geo", [&](const httplib::Request& req, httplib::Response& res) {
        agentSeen = req.get_header_value("User-Agent");
        ++hits;
        res.set_content(R"({"ip":"127.0.0.1"})", "application/json");
    });
    answering.start();

    EventLoopMainQueue queue;
    CurlHttpTransport transport(queue);
    RecordingLog systemLog;
    std::vector<std::string> appLog;
    APIClient client(queue, transport, systemLog,
                     {silent.base(), refusing.base(), answering.base()},
                     APIRaceTiming{secondsToDuration(0.3), secondsToDuration(5.0)});
    client.setLogHandler([&](const std::string& line) { appLog.push_back(line); });

    std::optional<Result<HttpResponse>> result;
    int calls = 0;
    client.apiRequestWithEndpoint("/geo", "GET", std::nullopt, {}, 10, [&](Result<HttpResponse> r) {
        ++calls;
        result = std::move(r);
    });
    ASSERT_TRUE(queue.runUntil([&] { return calls > 0; }, 20s));
    ASSERT_TRUE(result->ok()) << result->error().message;
    EXPECT_EQ(result->value().status, 200);
    EXPECT_EQ(result->value().body, R"({"ip":"127.0.0.1"})");
    EXPECT_EQ(agentSeen, DeviceIdentity::userAgent());
    EXPECT_EQ(client.lastWinningBase(), answering.base());

    // The silent route was connected, then closed by the cancellation of the loser.
    EXPECT_TRUE(test::SilentListener::closedByClient(silent.acceptOne(5s), 5s));

    ASSERT_EQ(appLog.size(), 5u);
    EXPECT_EQ(appLog[0], "API: " + silent.base() + "/geo no reply in 0s");
    EXPECT_EQ(appLog[1], "API: trying " + refusing.base() + "/geo ...");
    EXPECT_TRUE(appLog[2].starts_with("API: " + refusing.base() + " unreachable (")) << appLog[2];
    EXPECT_EQ(appLog[3], "API: trying " + answering.base() + "/geo ...");
    EXPECT_EQ(appLog[4], "API: route 3/3 " + answering.base() + " (won the race)");

    // Next time the winner goes first and answers alone.
    calls = 0;
    client.apiRequestWithEndpoint("/geo", "GET", std::nullopt, {}, 10, [&](Result<HttpResponse> r) {
        ++calls;
        result = std::move(r);
    });
    ASSERT_TRUE(queue.runUntil([&] { return calls > 0; }, 20s));
    EXPECT_EQ(result->value().status, 200);
    EXPECT_EQ(hits.load(), 2);
    EXPECT_TRUE(systemLog.contains("[API] Connected via " + answering.base()));
    EXPECT_EQ(silent.acceptOne(0ms), -1) << "the silent route was not tried again";
    EXPECT_EQ(calls, 1);
}

TEST(RaceOverLoopback, EveryRouteRefusingFailsWithOneError) {
    test::RefusingPort first;
    test::RefusingPort second;
    EventLoopMainQueue queue;
    CurlHttpTransport transport(queue);
    RecordingLog systemLog;
    APIClient client(queue, transport, systemLog, {first.base(), second.base()});
    std::optional<Result<HttpResponse>> result;
    int calls = 0;
    client.apiRequestWithEndpoint("/versions", "GET", std::nullopt, {}, 10,
                                  [&](Result<HttpResponse> r) {
                                      ++calls;
                                      result = std::move(r);
                                  });
    // Both refusals come at once: no waiting for the 4 s head start.
    ASSERT_TRUE(queue.runUntil([&] { return calls > 0; }, 3s));
    EXPECT_EQ(result->error(), (Error{"APIClientErrorDomain", -1, "All API URLs unreachable"}));
    EXPECT_TRUE(systemLog.contains("[API] all 2 routes failed"));
}

}  // namespace
}  // namespace kova
