// Connection verification through the real backend client: the raced APIClient, the
// "/geo" operation and the geo adapter, over a scripted transport. The route that
// answered last decides whether the backend counts as a local development one.
#include <gtest/gtest.h>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/DeviceIdentity.h"
#include "app/ApiGeoService.h"
#include "tests/app/ConnectionTestSupport.h"
#include "tests/support/FakeHttpTransport.h"
#include "tests/support/ServerRecords.h"

using namespace kova;
using kova::test::FakeHttpTransport;

namespace {

// Neither address is ever contacted: the transport is scripted. 172.20/12 is private,
// 172.32 lies just outside it.
constexpr const char* kPrivateBase = "https://172.20.0.10";
constexpr const char* kPublicBase = "https://172.32.0.10";
constexpr const char* kExit = "203.0.113.7";

// The chain from transport to geo service, as the composition root builds it.
class ApiGeoChain final : public GeoService {
  public:
    ApiGeoChain(MainQueue& queue, SystemLog& log)
        : http(queue),
          client(queue, http, log, {kPrivateBase, kPublicBase}),
          endpoints(client, identity, http),
          service(endpoints, client) {}

    void fetchGeoWithCompletion(GeoCompletion completion) override {
        service.fetchGeoWithCompletion(std::move(completion));
    }
    std::string baseURL() const override { return service.baseURL(); }

    FakeHttpTransport http;
    MemoryUserDefaults defaults;
    DeviceIdentity identity{defaults};
    APIClient client;
    APIEndpoints endpoints;
    ApiGeoService service;
};

class ApiGeoVerificationTest : public test::ConnectionFixture {
  protected:
    ApiGeoVerificationTest()
        : ConnectionFixture([](MainQueue& queue, SystemLog& log) {
              return std::make_shared<ApiGeoChain>(queue, log);
          }) {}

    ApiGeoChain& chain() { return static_cast<ApiGeoChain&>(*geoOverride); }

    // Makes `winner` the route that answered last: the other one refuses a request.
    void routeAnswers(const std::string& winner) {
        const std::string loser = winner == kPublicBase ? kPrivateBase : kPublicBase;
        chain().http.on(loser, FakeHttpTransport::refuse());
        chain().http.on(
            winner,
            FakeHttpTransport::answer(
                200, serializeJson(Json{{"ip", kExit}, {"country_code", "US"}}).value_or("")));
        bool done = false;
        chain().endpoints.fetchVersionsWithCompletion([&](Result<Json>) { done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done; }));
        ASSERT_EQ(chain().client.lastWinningBase(), winner);
    }

    std::size_t geoRequests() {
        std::size_t n = 0;
        const auto& http = chain().http;
        for (std::size_t i = 0; i < http.callCount(); ++i) {
            if (http.call(i).request.url.ends_with("/api/geo")) ++n;
        }
        return n;
    }
};

TEST_F(ApiGeoVerificationTest, TheRouteInUseDecidesWhetherTheExitIsChecked) {
    struct Row {
        const char* name;
        const char* winner;  // none: no request has been answered yet
        const char* verdict;
    };
    const Row rows[] = {
        {"first configured base is private", nullptr, "skipped"},
        {"public-looking route answered last", kPublicBase, "verified"},
        {"private route answered last", kPrivateBase, "skipped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.winner) routeAnswers(row.winner);
        const bool checked = std::string(row.verdict) != "skipped";
        sink.sent.clear();
        app.currentServer = test::record(Json{{"id", 7}, {"name", "Alpha"}, {"exit_ipv4", kExit}});
        const std::size_t before = geoRequests();

        helper.setConnectReply(true, std::nullopt);
        startConnect();
        helper.pushState(2);
        ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Connected; }));
        auto success = events("success");
        ASSERT_EQ(success.size(), 1u);
        EXPECT_EQ(success[0].data->at("verified"), row.verdict);
        EXPECT_EQ(geoRequests(), before + (checked ? 1 : 0));
        if (checked) {
            EXPECT_EQ(chain().http.call(chain().http.callCount() - 1).request.url,
                      std::string(row.winner) + "/api/geo");
            EXPECT_TRUE(logged(std::string("geo attempt 1/4: HTTP 200, exit ") + kExit +
                               ", expected " + kExit + "/- → MATCH"));
        } else {
            EXPECT_TRUE(window->countryUnverified);
        }

        app.disconnect();  // the helper reports the tunnel down
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    }
}

}  // namespace
