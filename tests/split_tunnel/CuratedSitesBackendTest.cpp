// The curated list and the unknown-domain report against the development backend over
// real HTTP on loopback.
#include <gtest/gtest.h>

#include "api/CurlHttpTransport.h"
#include "split_tunnel/SplitTunnelLists.h"
#include "tests/split_tunnel/SplitTunnelFakes.h"
#include "tests/support/WaitableQueue.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace kova {
namespace {

// Runs the lists with a real HTTP client against a backend in the same process. Completions arrive
// through `queue`, so a test has to pump it until the result it waits for is there.
class CuratedSitesBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        devbackend::DevBackendOptions options;
        options.scenario.accounts = {{"ann@kova.test", "pw-for-tests", "Ann", 7}};
        backend = std::make_unique<devbackend::DevBackend>(options);
        auto error = backend->start();
        // A backend that did not start ends SetUp here, so the token and the base URL are not
        // asked of it. The message is read only when there is an error.
        ASSERT_FALSE(error) << error->message;
        token = backend->sessionFor("ann@kova.test");
        session = std::make_unique<CurlHttpTransport>(queue);
        // The lists keep referring to the queue, defaults, resolver and session of this fixture.
        // Base and token are callbacks that read the fixture when they are called.
        lists = std::make_unique<SplitTunnelLists>(SplitTunnelListsPorts{
            .queue = queue,
            .defaults = defaults,
            .resolver = resolver,
            .session = *session,
            .currentBase = [this] { return backend->baseUrl(); },
            .configuredBases = {backend->baseUrl()},
            .authToken = [this] { return token; },
        });
    }
    // The client goes first, so the server need not wait out kept-alive connections.
    void TearDown() override {
        // The lists go before the session because they were given a reference to it.
        lists.reset();
        session.reset();
    }

    // Queue, defaults and resolver are declared ahead of what uses them and so are destroyed after
    // it.
    test::WaitableQueue queue;
    MemoryUserDefaults defaults;
    test::FakeAddressResolver resolver;
    std::unique_ptr<devbackend::DevBackend> backend;
    std::optional<std::string> token;
    std::unique_ptr<CurlHttpTransport> session;
    std::unique_ptr<SplitTunnelLists> lists;
};

TEST_F(CuratedSitesBackendTest, RefreshCachesBothListsAndTheWindowFetchAnswersRecommended) {
    bool done = false;
    lists->refreshCuratedSitesMap([&] { done = true; });
    ASSERT_TRUE(queue.pumpUntil([&] { return done; }));
    // Both lists come from one refresh but are stored under separate keys, each as a map from
    // domain to ranges.
    EXPECT_EQ(defaults.object("CuratedSitesMap"),
              (Json{{"example.com", {"192.0.2.0/24"}}, {"example.net", {"198.51.100.0/24"}}}));
    EXPECT_EQ(defaults.object("CuratedSitesMapWhite"), (Json{{"example.org", {"203.0.113.0/24"}}}));
    EXPECT_EQ(lists->curatedCIDRsForHost("www.example.org"),
              std::vector<std::string>{"203.0.113.0/24"});
    auto plain = backend->requestsTo("/bypass/curated");
    ASSERT_EQ(plain.size(), 1u);
    // The refresh must not carry the User-Agent that the window's fetch sends below, which tells
    // the two requests apart in the backend's record.
    EXPECT_NE(plain[0].header("User-Agent").value_or(""), "KOVA/1.0");

    // Mode 2 makes the window fetch answer from the white list, hence example.org and not the two
    // domains of the other list.
    defaults.set("SplitTunnelMode", 2);
    // Two layers: the outer optional says whether the callback has run, the Result whether the
    // fetch worked.
    std::optional<Result<std::optional<std::vector<std::string>>>> answer;
    lists->fetchCuratedForWindow([&](auto result) { answer = std::move(result); });
    ASSERT_TRUE(queue.pumpUntil([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->ok());
    EXPECT_EQ(answer->value(), std::vector<std::string>{"example.org"});
    EXPECT_EQ(backend->requestsTo("/bypass/curated").at(1).header("User-Agent"), "KOVA/1.0");

    backend->setFault("/bypass/curated", devbackend::Fault{.status = 500});
    // Emptied before the second fetch; otherwise the pump would stop at once on the earlier
    // answer.
    answer.reset();
    lists->fetchCuratedForWindow([&](auto result) { answer = std::move(result); });
    ASSERT_TRUE(queue.pumpUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->ok());
    // A failed fetch leaves the cached list as it was.
    EXPECT_EQ(defaults.object("CuratedSitesMapWhite"), (Json{{"example.org", {"203.0.113.0/24"}}}));
}

TEST_F(CuratedSitesBackendTest, UnknownDomainReachesTheBackendWithTheSessionToken) {
    std::optional<std::string> status;
    // One name and one address are committed, but only the name is reported, in lower case. Mode 2
    // sends it in as "white".
    ASSERT_TRUE(lists->commitSplitTunnelEntries(2, "Unknown.test\n192.0.2.1",
                                                [&](const std::string& s) { status = s; }));
    // Waits for both the status and the report, as nothing here fixes which of them comes first.
    ASSERT_TRUE(queue.pumpUntil(
        [&] { return status.has_value() && backend->submittedDomains().size() == 1; }));
    EXPECT_EQ(backend->submittedDomains()[0],
              (Json{{"domain", "unknown.test"}, {"list", "white"}}));
}

}  // namespace
}  // namespace kova
