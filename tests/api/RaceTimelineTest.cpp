// The route race on virtual time with a scripted transport: launch order, the 4 s head
// start and 2 s staggers, fast failures moving on at once, which statuses win, losers
// cancelled, the exact log lines, and the single completion.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "api/DeviceIdentity.h"
#include "core/SystemLog.h"
#include "core/VirtualMainQueue.h"
#include "tests/support/FakeHttpTransport.h"

namespace kova {
namespace {

using test::FakeHttpTransport;
using Behaviour = FakeHttpTransport::Behaviour;

// Bases that only the fake ever sees.
const std::string kSite = "https://www.kova.test";
const std::string kPrimary = "https://api.kova.test";
// Plain http, unlike the others, so the races cover both schemes.
const std::string kFallback = "http://192.0.2.10";
const std::string kFourth = "https://backup.kova.test";

// What the completion reported. `calls` is counted rather than flagged so that a second completion
// is noticed, and `atSeconds` stays -1 until the first one.
struct Outcome {
    int calls = 0;
    std::optional<Result<HttpResponse>> result;
    double atSeconds = -1;
};

// Everything runs on the virtual clock of `queue`, so nothing happens until a test advances time
// or runs pending work.
class RaceFixture : public ::testing::Test {
  protected:
    void makeClient(std::vector<std::string> bases = {kSite, kPrimary, kFallback}) {
        client = std::make_unique<APIClient>(queue, http, systemLog, std::move(bases));
        // Collects only the lines meant for the app's log handler. The "[API]" lines go to
        // systemLog and are checked there.
        client->setLogHandler([this](const std::string& line) { appLog.push_back(line); });
    }

    std::shared_ptr<Outcome> request(const std::string& endpoint = "/geo",
                                     std::string method = "GET",
                                     std::optional<std::string> body = std::nullopt,
                                     HttpHeaders headers = {}, double timeout = 10) {
        // Shared between the test and the completion, so the completion can still write to it
        // whenever it runs.
        auto outcome = std::make_shared<Outcome>();
        client->apiRequestWithEndpoint(endpoint, std::move(method), std::move(body),
                                       std::move(headers), timeout,
                                       [this, outcome](Result<HttpResponse> r) {
                                           ++outcome->calls;
                                           outcome->result = std::move(r);
                                           // Measured from the creation of the fixture, not from
                                           // this request. A request made at 10 s and answered
                                           // after 0.5 s therefore reports 10.5.
                                           outcome->atSeconds = elapsed(queue.now());
                                       });
        return outcome;
    }

    double elapsed(SteadyTime t) const { return Seconds(t - origin).count(); }

    // The queue is declared first because origin and http are initialised from it. Members are
    // destroyed in reverse, so the client goes before the queue, transport and log it was given.
    VirtualMainQueue queue;
    SteadyTime origin = queue.now();
    FakeHttpTransport http{queue};
    RecordingLog systemLog;
    std::vector<std::string> appLog;
    std::unique_ptr<APIClient> client;
};

// ---- The timeline, case by case ----

struct RaceCase {
    const char* name;
    std::vector<std::string> bases;
    std::vector<Behaviour> behaviours;  // one per base, in base order
    std::vector<double> launchedAt;     // seconds, per base; -1 never launched
    // Read only for routes that were launched; for the others false is just a filler.
    std::vector<bool> cancelled;        // per base
    long status;                        // expected answer, or 0 for the failure
    double completedAt;                 // seconds
    std::string winner;                 // lastWinningBase afterwards
    std::vector<std::string> appLog;    // lines given to the log handler
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.name;
}

const Error kTimedOut = httpTransportError(kHttpErrorTimedOut, "The request timed out.");

// The times in each row follow from the schedule. A silent first route gives the second its start
// at 4 s and the third at 4 + 2 = 6 s; a failure starts the next route at the moment it comes. An
// answer completes the race at launch plus delay, such as 4 + 0.5 = 4.5. If all time out after 10
// s, they end at 10, 14 and 16 s, and the failure comes at 16. Only routes still running when
// another wins are marked cancelled; those that already failed are not.
std::vector<RaceCase> raceCases() {
    // Launch times, behaviours and cancel flags in the rows are matched to the bases by position
    // in this list.
    const std::vector<std::string> three = {kSite, kPrimary, kFallback};
    return {
        {"FirstAnswersWithinHeadStart",
         three,
         {FakeHttpTransport::answer(200, "{}", 1.0), FakeHttpTransport::silent(),
          FakeHttpTransport::silent()},
         {0, -1, -1},
         {false, false, false},
         200,
         1.0,
         kSite,
         {"API: route 1/3 " + kSite}},
        {"SilentFirstSecondWinsAfterHeadStart",
         three,
         {FakeHttpTransport::silent(), FakeHttpTransport::answer(200, "{}", 0.5),
          FakeHttpTransport::silent()},
         {0, 4, -1},
         {true, false, false},
         200,
         4.5,
         kPrimary,
         {"API: " + kSite + "/geo no reply in 4s", "API: trying " + kPrimary + "/geo ...",
          "API: route 2/3 " + kPrimary + " (won the race)"}},
        {"FastFailureMovesOnAtOnce",
         three,
         {FakeHttpTransport::refuse(0.1), FakeHttpTransport::answer(200, "{}", 1.0),
          FakeHttpTransport::silent()},
         {0, 0.1, -1},
         {false, false, false},
         200,
         1.1,
         kPrimary,
         {"API: " + kSite + " unreachable (Could not connect to the server.)",
          "API: trying " + kPrimary + "/geo ...",
          "API: route 2/3 " + kPrimary + " (won the race)"}},
        {"NotFoundIsAnAnswer",
         three,
         {FakeHttpTransport::answer(404, "missing", 0.2), FakeHttpTransport::answer(200),
          FakeHttpTransport::answer(200)},
         {0, -1, -1},
         {false, false, false},
         404,
         0.2,
         kSite,
         {"API: route 1/3 " + kSite}},
        {"BadGatewayMovesOn",
         three,
         {FakeHttpTransport::answer(502, "", 0.2), FakeHttpTransport::answer(200, "{}", 0.3),
          FakeHttpTransport::silent()},
         {0, 0.2, -1},
         {false, false, false},
         200,
         0.5,
         kPrimary,
         {"API: server error 502 from " + kSite + ", trying next",
          "API: trying " + kPrimary + "/geo ...",
          "API: route 2/3 " + kPrimary + " (won the race)"}},
        {"ThirdStartsTwoSecondsAfterSecond",
         three,
         {FakeHttpTransport::silent(), FakeHttpTransport::silent(),
          FakeHttpTransport::answer(200, "{}", 1.0)},
         {0, 4, 6},
         {true, true, false},
         200,
         7.0,
         kFallback,
         {"API: " + kSite + "/geo no reply in 4s", "API: trying " + kPrimary + "/geo ...",
          "API: trying " + kFallback + "/geo ...",
          "API: route 3/3 " + kFallback + " (won the race)"}},
        {"AllTimeOutFailsAfterTheLast",
         three,
         {FakeHttpTransport::fail(kTimedOut, 10), FakeHttpTransport::fail(kTimedOut, 10),
          FakeHttpTransport::fail(kTimedOut, 10)},
         {0, 4, 6},
         {false, false, false},
         0,
         16.0,
         "",
         {"API: " + kSite + "/geo no reply in 4s", "API: trying " + kPrimary + "/geo ...",
          "API: trying " + kFallback + "/geo ...",
          "API: " + kSite + " unreachable (The request timed out.)",
          "API: " + kPrimary + " unreachable (The request timed out.)",
          "API: " + kFallback + " unreachable (The request timed out.)",
          "API: all 3 routes failed"}},
        {"ServerErrorFromTheLastRouteIsAFailure",
         three,
         {FakeHttpTransport::refuse(0.1), FakeHttpTransport::answer(502, "", 0.1),
          FakeHttpTransport::answer(503, "", 0.1)},
         {0, 0.1, 0.2},
         {false, false, false},
         0,
         0.3,
         "",
         {"API: " + kSite + " unreachable (Could not connect to the server.)",
          "API: trying " + kPrimary + "/geo ...",
          "API: server error 502 from " + kPrimary + ", trying next",
          "API: trying " + kFallback + "/geo ...",
          "API: server error 503 from " + kFallback + ", trying next", "API: all 3 routes failed"}},
        // The second route fails fast and launches the third at once; the second's own
        // stagger timer, firing later, then launches the fourth.
        {"LaterStaggerLaunchesTheRouteAfterThat",
         {kSite, kPrimary, kFallback, kFourth},
         {FakeHttpTransport::silent(), FakeHttpTransport::refuse(0.5), FakeHttpTransport::silent(),
          FakeHttpTransport::answer(200, "{}", 1.0)},
         {0, 4, 4.5, 6},
         {true, false, true, false},
         200,
         7.0,
         kFourth,
         {"API: " + kSite + "/geo no reply in 4s", "API: trying " + kPrimary + "/geo ...",
          "API: " + kPrimary + " unreachable (Could not connect to the server.)",
          "API: trying " + kFallback + "/geo ...", "API: trying " + kFourth + "/geo ...",
          "API: route 4/4 " + kFourth + " (won the race)"}},
    };
}

// RaceFixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class RaceTimeline : public RaceFixture, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RaceTimeline, LaunchesCompletesAndLogsAsScheduled) {
    const RaceCase& c = GetParam();
    makeClient(c.bases);
    for (std::size_t i = 0; i < c.bases.size(); ++i) http.on(c.bases[i] + "/", c.behaviours[i]);

    auto outcome = request("/geo");
    EXPECT_EQ(http.callCount(), 0u) << "the start hops to the main queue first";
    // Far past the latest completion at 16 s, so leftover timers get their chance to launch a
    // route or complete a second time, which the checks below would catch.
    queue.advanceSeconds(60);

    ASSERT_EQ(outcome->calls, 1);
    // On virtual time no tolerance for slow machines is needed; the comparison only absorbs
    // rounding in sums such as 0.1 + 0.2.
    EXPECT_DOUBLE_EQ(outcome->atSeconds, c.completedAt);
    // Status 0 marks a row that expects the common failure instead of an answer.
    if (c.status != 0) {
        ASSERT_TRUE(outcome->result->ok()) << outcome->result->error().message;
        EXPECT_EQ(outcome->result->value().status, c.status);
    } else {
        ASSERT_FALSE(outcome->result->ok());
        EXPECT_EQ(outcome->result->error(),
                  (Error{"APIClientErrorDomain", -1, "All API URLs unreachable"}));
    }
    for (std::size_t i = 0; i < c.bases.size(); ++i) {
        SCOPED_TRACE(c.bases[i]);
        auto call = http.findCall(c.bases[i] + "/");
        // A negative time means the race was over before this route's turn, so the transport must
        // not have seen it at all.
        if (c.launchedAt[i] < 0) {
            EXPECT_FALSE(call.has_value()) << "launched although the race was decided";
            continue;
        }
        ASSERT_TRUE(call.has_value());
        EXPECT_DOUBLE_EQ(elapsed(http.call(*call).startedAt), c.launchedAt[i]);
        EXPECT_EQ(http.call(*call).cancelled, c.cancelled[i]);
        // The request goes below /api, while the log lines name the endpoint without it.
        EXPECT_EQ(http.call(*call).request.url, c.bases[i] + "/api/geo");
    }
    EXPECT_EQ(client->lastWinningBase(), c.winner);
    // The whole list is compared, so an extra line or a changed order fails as well.
    EXPECT_EQ(appLog, c.appLog);
    // The first route's start is reported only to the system log; the app's lines begin with what
    // happens afterwards.
    EXPECT_TRUE(systemLog.contains("[API] Trying " + c.bases[0] + "/geo ..."));
}

// The case names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RaceTimeline, ::testing::ValuesIn(raceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Around the race ----

TEST_F(RaceFixture, FailureComesOnlyAfterEveryLaunchedRouteCompleted) {
    makeClient();
    http.on(kSite, FakeHttpTransport::refuse(0.1));
    // Refusals at 0.1 s and 0.2 s bring the third route into play. It has no scripted behaviour
    // and stays open until the test completes it by hand.
    http.on(kPrimary, FakeHttpTransport::refuse(0.1));
    auto outcome = request();
    queue.advanceSeconds(1);
    // Two routes failed, the third is still running: no answer yet.
    ASSERT_EQ(http.callCount(), 3u);
    EXPECT_EQ(outcome->calls, 0);
    // Index 2 is the third call, since calls are numbered in launch order.
    ASSERT_TRUE(http.complete(2, httpTransportError(kHttpErrorConnectionLost, "lost")));
    // The completion is passed on through the queue, so it only reaches the outcome once pending
    // work runs.
    queue.runPending();
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->result->error().message, "All API URLs unreachable");
}

TEST_F(RaceFixture, WinnerIsTriedFirstNextTimeAndLoggedOnce) {
    makeClient();
    // Only this route answers. The first one stays silent, so this one is launched at 4 s and wins
    // at 4.5 s.
    http.on(kPrimary, FakeHttpTransport::answer(200, "{}", 0.5));
    auto first = request("/geo");
    queue.advanceSeconds(10);
    ASSERT_EQ(first->calls, 1);
    ASSERT_EQ(client->lastWinningBase(), kPrimary);
    EXPECT_EQ(client->lastLoggedRoute(), kPrimary);

    // The winner moves to the front and the others keep their order.
    const std::vector<CandidateRoute> expected = {{kPrimary}, {kSite}, {kFallback}};
    EXPECT_EQ(client->candidateList(), expected);
    EXPECT_EQ(client->baseURL(), kPrimary);
    EXPECT_EQ(client->siteURL(), kPrimary);

    appLog.clear();
    // The first race made calls of its own, so this count is also the index of the next request's
    // first call.
    const std::size_t before = http.callCount();
    auto second = request("/versions");
    queue.advanceSeconds(10);
    ASSERT_EQ(second->calls, 1);
    // The clock stood at 10 s when the request was made. The remembered winner starts without
    // waiting and answers 0.5 s later.
    EXPECT_DOUBLE_EQ(second->atSeconds, 10.5);
    ASSERT_EQ(http.callCount(), before + 1) << "the winner answered alone";
    EXPECT_EQ(http.call(before).request.url, kPrimary + "/api/versions");
    EXPECT_TRUE(systemLog.contains("[API] Trying " + kPrimary + "/versions ..."));
    EXPECT_TRUE(systemLog.contains("[API] Connected via " + kPrimary));
    EXPECT_TRUE(appLog.empty()) << "the same route is not reported again";
}

TEST_F(RaceFixture, NoRoutesFailsAsynchronously) {
    // Empty bases are dropped, which leaves no route at all.
    makeClient({"", ""});
    auto outcome = request();
    EXPECT_EQ(outcome->calls, 0) << "never completes from within the call";
    // No time is advanced: the failure waits only for the next turn of the queue, not for a timer.
    queue.runPending();
    ASSERT_EQ(outcome->calls, 1);
    // The message differs from that of unreachable routes, so a missing configuration can be told
    // apart from a dead network.
    EXPECT_EQ(outcome->result->error(),
              (Error{"APIClientErrorDomain", -1, "No API URLs configured"}));
    EXPECT_EQ(http.callCount(), 0u);
    EXPECT_EQ(client->baseURL(), "");
    EXPECT_EQ(client->siteURL(), "");
}

TEST_F(RaceFixture, BaseWithoutValidURLIsSkippedAtOnce) {
    makeClient({"not a base", kPrimary});
    http.on(kPrimary, FakeHttpTransport::answer(200, "{}", 0.5));
    auto outcome = request();
    queue.runPending();
    ASSERT_EQ(http.callCount(), 1u);
    // The unusable base costs no head start: the second route is launched at 0 s, not at 4 s.
    EXPECT_EQ(elapsed(http.call(0).startedAt), 0.0);
    queue.advanceSeconds(1);
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->result->value().status, 200);
    // The skipped base still counts in the numbering, so this is route 2 of 2, and as it was not
    // the first it is reported as having won the race.
    EXPECT_EQ(appLog.back(), "API: route 2/2 " + kPrimary + " (won the race)");
}

TEST_F(RaceFixture, NoValidURLAtAllFailsLikeUnreachableRoutes) {
    // The second entry is an absolute URL, but only http and https bases are usable.
    makeClient({"not a base", "ftp://files.kova.test"});
    auto outcome = request();
    queue.runPending();
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->result->error().message, "All API URLs unreachable");
    // Skipped bases get no lines of their own; just the summary appears, and it counts them.
    EXPECT_EQ(appLog, std::vector<std::string>{"API: all 2 routes failed"});
    EXPECT_EQ(http.callCount(), 0u);
}

TEST_F(RaceFixture, CandidatesSkipEmptyAndRepeatedBases) {
    makeClient({"", kSite, kPrimary, kSite});
    // A repeated base keeps its first position, so four entries become two routes.
    const std::vector<CandidateRoute> initial = {{kSite}, {kPrimary}};
    EXPECT_EQ(client->candidateList(), initial);
    EXPECT_EQ(client->baseURL(), kSite);

    http.on(kSite, FakeHttpTransport::silent());
    http.on(kPrimary, FakeHttpTransport::answer(200, "", 0.1));
    auto outcome = request();
    // The second route starts at 4 s and answers at 4.1 s, so five seconds cover the race.
    queue.advanceSeconds(5);
    ASSERT_EQ(outcome->calls, 1);
    // Moving the winner to the front must not let the repeated base back in.
    const std::vector<CandidateRoute> after = {{kPrimary}, {kSite}};
    EXPECT_EQ(client->candidateList(), after);
}

// ---- The request each route sends ----

struct ShapeCase {
    const char* name;
    std::optional<std::string> body;
    // Fields the caller passes. They take precedence over the ones the client adds by itself.
    HttpHeaders given;
    HttpHeaders expected;  // exactly these fields, in this order
};

class RequestShape : public RaceFixture, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(RequestShape, CarriesAgentContentTypeAndGivenFields) {
    const ShapeCase& c = GetParam();
    makeClient();
    // The timeout of 15 differs from the helper's default of 10, so the check below shows that it
    // is really passed on.
    auto outcome = request("/personal-servers/7/online", "POST", c.body, c.given, 15);
    // Runs the start without advancing time, so just the first route has been launched and its
    // request is the one inspected.
    queue.runPending();
    ASSERT_EQ(http.callCount(), 1u);
    const HttpRequest& sent = http.call(0).request;
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, kSite + "/api/personal-servers/7/online");
    // Compared as optionals: no body has to stay no body and must not turn into an empty one.
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.timeoutSeconds, 15);
    // The order counts too: the client's own fields come first, then the given ones that replaced
    // none of them.
    EXPECT_EQ(sent.headers, c.expected);
}

// Taken from the same source as the client's, so the expectations follow the version of the build.
const std::string kAgent = DeviceIdentity::userAgent();

// Field names are matched without regard to case: a given "content-type" suppresses the JSON
// default and keeps its own spelling. The default type is added only when there is a body, and a
// given User-Agent replaces the client's.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestShape,
    ::testing::Values(ShapeCase{"NoBody", std::nullopt, {}, {{"User-Agent", kAgent}}},
                      ShapeCase{"BodyGetsJsonType",
                                "{}",
                                {{"x-auth-token", "Bearer t"}},
                                {{"User-Agent", kAgent},
                                 {"Content-Type", "application/json"},
                                 {"x-auth-token", "Bearer t"}}},
                      ShapeCase{"GivenTypeWins",
                                "a=1",
                                {{"content-type", "text/plain"}},
                                {{"User-Agent", kAgent}, {"content-type", "text/plain"}}},
                      ShapeCase{"GivenFieldsOverride",
                                std::nullopt,
                                {{"User-Agent", "other"}},
                                {{"User-Agent", "other"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RaceFixture, PerformRequestRacesTheRequestsPathAndQuery) {
    makeClient();
    HttpRequest ready;
    ready.method = "DELETE";
    // Only the path and query of this URL are used. The host and the leading /api are removed,
    // leaving /personal-servers/9?force=1, and each route puts its own base and /api in front
    // again.
    ready.url = "http://127.0.0.1:1/api/personal-servers/9?force=1";
    ready.timeoutSeconds = 15;
    ready.headers = {{"User-Agent", "dropped"}, {"x-auth-token", "Bearer t"}};
    ready.body = "{}";
    auto outcome = std::make_shared<Outcome>();
    client->performRequest(ready, [outcome](Result<HttpResponse> r) {
        ++outcome->calls;
        outcome->result = std::move(r);
    });
    queue.runPending();
    ASSERT_EQ(http.callCount(), 1u);
    const HttpRequest& sent = http.call(0).request;
    EXPECT_EQ(sent.url, kSite + "/api/personal-servers/9?force=1");
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.timeoutSeconds, 15);
    // A ready request loses its own agent to the client's, unlike apiRequestWithEndpoint, where a
    // given User-Agent is kept.
    EXPECT_EQ(sent.headers.get("User-Agent"), kAgent);
    EXPECT_EQ(sent.headers.get("x-auth-token"), "Bearer t");
}

TEST_F(RaceFixture, PerformRequestKeepsPathsOutsideTheApiRoot) {
    makeClient();
    HttpRequest ready;
    // The path begins with the letters /api but is not below that root. Removing the prefix
    // without looking for the following slash would leave "ary"; here the path is kept whole and
    // becomes /api/apiary.
    ready.url = "http://127.0.0.1:1/apiary";
    client->performRequest(ready, [](Result<HttpResponse>) {});
    queue.runPending();
    ASSERT_EQ(http.callCount(), 1u);
    EXPECT_EQ(http.call(0).request.url, kSite + "/api/apiary");
}

TEST_F(RaceFixture, ApiURLNeedsAnAbsoluteHttpBase) {
    EXPECT_EQ(APIClient::apiURLForBase(kPrimary, "/directory?all=1"),
              kPrimary + "/api/directory?all=1");
    // An empty endpoint gives the root itself, with no slash added.
    EXPECT_EQ(APIClient::apiURLForBase(kPrimary, ""), kPrimary + "/api");
    EXPECT_EQ(APIClient::apiURLForBase("no scheme", "/geo"), std::nullopt);
    EXPECT_EQ(APIClient::apiURLForBase("", "/geo"), std::nullopt);
    // A raw space makes the URL invalid; it is not encoded here, so callers have to encode their
    // paths first.
    EXPECT_EQ(APIClient::apiURLForBase(kPrimary, "/a b"), std::nullopt);
}

// The code is passed through unchanged, whether it is an HTTP status such as 401 or one of the
// client's own such as -1.
TEST(APIClientErrors, CarryTheClientsDomain) {
    EXPECT_EQ(APIClient::errorWithCode(401, "Invalid email or password"),
              (Error{"APIClientErrorDomain", 401, "Invalid email or password"}));
}

TEST(APIClientBases, DefaultsComeFromTheBuildInOrderWithoutEmptyOnes) {
    VirtualMainQueue queue;
    FakeHttpTransport http{queue};
    RecordingLog log;
    // No bases are given, so the constructor falls back to those of the build.
    APIClient client(queue, http, log);
    std::vector<std::string> expected;
    for (const auto& base : APIClient::defaultBaseURLs()) {
        if (!base.empty()) expected.push_back(base);
    }
    EXPECT_EQ(client.baseURLs(), expected);
    // The build's own list has three entries, empty ones included; it is the client that leaves
    // those out.
    EXPECT_EQ(APIClient::defaultBaseURLs().size(), 3u);
}

}  // namespace
}  // namespace kova
