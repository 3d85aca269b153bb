// The list owner: curated payload caching, saving with unknown-domain reports, the
// route list per mode and the empty "Only listed" check, on the waitable virtual queue
// with a scripted HTTP port and resolver.
#include "split_tunnel/SplitTunnelLists.h"

#include <gtest/gtest.h>

#include "tests/split_tunnel/SplitTunnelFakes.h"
#include "tests/support/FakeHttpTransport.h"
#include "tests/support/WaitableQueue.h"

namespace kova {
namespace {

using Cidrs = std::vector<std::string>;

// An empty `cidrs` still makes a record with the key present, which is a different input from a
// record that has no "cidrs" key at all; the caching test feeds both.
Json site(Cidrs cidrs, bool recommended = false) {
    return Json{{"cidrs", cidrs}, {"recommended", recommended}};
}

// The fixture hands its own members to the lists, so a test changes the world by changing a
// member: values put in `defaults`, names scripted on `resolver` or a reset `token` are seen by
// the object already built. Nothing moves on the main queue until a test pumps `queue`.
class SplitTunnelListsTest : public ::testing::Test {
  protected:
    // A literal loopback address, so it must never appear among the backend routes; those come
    // only from the host name in the second configured base.
    static constexpr const char* kBase = "http://127.0.0.1:9";

    SplitTunnelListsTest() {
        resolver.script("api.kova.test", AF_INET, Cidrs{"198.51.100.10", "127.0.0.5"});
        resolver.script("api.kova.test", AF_INET6, Cidrs{"fe80::1", "2001:db8::10"});
        lists = std::make_unique<SplitTunnelLists>(SplitTunnelListsPorts{
            .queue = queue,
            .defaults = defaults,
            .resolver = resolver,
            .session = http,
            .currentBase = [] { return std::string(kBase); },
            .configuredBases = {kBase, "https://api.kova.test/"},
            .authToken = [this] { return token; },
        });
    }

    // Saves and waits for the status line.
    std::string save(long long mode, const std::string& text) {
        // Optional, so that "not called yet" stays distinct from an empty status line.
        std::optional<std::string> status;
        EXPECT_TRUE(lists->commitSplitTunnelEntries(
            mode, text, [&](const std::string& line) { status = line; }));
        // The status arrives through the main queue, so without pumping here the callback would
        // not run and callers would look at the store too early.
        EXPECT_TRUE(queue.pumpUntil([&] { return status.has_value(); }));
        return status.value_or("");
    }

    // Bodies of the unknown-domain reports sent so far.
    std::vector<Json> reports() const {
        std::vector<Json> out;
        for (std::size_t i = 0; i < http.callCount(); ++i) {
            const HttpRequest& request = http.call(i).request;
            // Curated-list fetches go through the same transport, so calls are picked by their
            // exact address.
            if (request.url != std::string(kBase) + "/bypass/submit") continue;
            // A missing or unparsable body becomes a null entry instead of being dropped, so the
            // number of reports stays right and a comparison with the expected body fails.
            out.push_back(parseJson(request.body.value_or("")).value_or(Json()));
        }
        return out;
    }

    // A key that was never written reads as null, which does not compare equal to an empty list or
    // object.
    Json stored(const char* key) const { return defaults.object(key).value_or(Json()); }

    // Declared before `http`, which is constructed from it.
    test::WaitableQueue queue;
    MemoryUserDefaults defaults;
    test::FakeAddressResolver resolver;
    test::FakeHttpTransport http{queue};
    std::optional<std::string> token = std::string("tok-1");
    // Declared last so that it is destroyed first: ending the lists can still finish a pending
    // save, which needs the queue, defaults and resolver alive.
    std::unique_ptr<SplitTunnelLists> lists;
};

TEST_F(SplitTunnelListsTest, CachingAPayloadReplacesOnlyListsThatHaveSites) {
    // An earlier "only" map. The payload below carries an empty "white" object, which must not
    // wipe it.
    defaults.set("CuratedSitesMapWhite", Json{{"kept.test", {"203.0.113.0/24"}}});
    // Of the five "black" records just two are usable: "skip.test" has an empty list,
    // "nocidrs.test" has no list and "odd.test" is not an object. The doubled range and the
    // capital in "Example.com" show what is normalised, and at which step.
    const Json payload = {{"lists",
                           {{"black",
                             {{"b.test", site({"198.51.100.0/24"}, true)},
                              {"Example.com", site({"192.0.2.0/24", "192.0.2.0/24"}, true)},
                              {"skip.test", site({}, true)},
                              {"nocidrs.test", Json{{"recommended", true}}},
                              {"odd.test", "not a record"}}},
                            {"white", Json::object()}}}};

    // Byte order: upper case before lower case; the payload's case is kept.
    EXPECT_EQ(lists->cacheCuratedPayload(payload, 1), (Cidrs{"Example.com", "b.test"}));
    // Keys are stored in lower case although the returned recommendations keep the payload's case.
    // The doubled range is stored as it came; duplicates are removed at lookup.
    EXPECT_EQ(stored("CuratedSitesMap"), (Json{{"b.test", {"198.51.100.0/24"}},
                                               {"example.com", {"192.0.2.0/24", "192.0.2.0/24"}}}));
    EXPECT_EQ(stored("CuratedSitesMapWhite"), (Json{{"kept.test", {"203.0.113.0/24"}}}));
    EXPECT_EQ(lists->curatedCIDRsForHost("www.Example.com"), Cidrs{"192.0.2.0/24"});
    // A lookup takes no mode and searches both maps, so a host found only in the "only" map is
    // still answered.
    EXPECT_EQ(lists->curatedCIDRsForHost("kept.test"), Cidrs{"203.0.113.0/24"});
    EXPECT_EQ(lists->curatedCIDRsForHost("skip.test"), std::nullopt);
    // The only list has no recommended domains in that payload.
    EXPECT_EQ(lists->cacheCuratedPayload(payload, 2), std::nullopt);

    // "sites" alone is the bypass list.
    EXPECT_EQ(lists->cacheCuratedPayload(Json{{"sites", {{"c.test", site({"10.9.0.0/16"})}}}}, 1),
              std::nullopt);
    // A list that has sites replaces the whole stored map rather than merging into it, so "b.test"
    // and "example.com" are gone.
    EXPECT_EQ(stored("CuratedSitesMap"), (Json{{"c.test", {"10.9.0.0/16"}}}));
    // The lookup follows the new map at once; no answer from the earlier payload lingers.
    EXPECT_EQ(lists->curatedCIDRsForHost("example.com"), std::nullopt);
    EXPECT_EQ(lists->curatedCIDRsForHost("kept.test"), Cidrs{"203.0.113.0/24"});

    // Not an object: nothing changes.
    EXPECT_EQ(lists->cacheCuratedPayload(Json::array({1}), 1), std::nullopt);
    EXPECT_EQ(stored("CuratedSitesMap"), (Json{{"c.test", {"10.9.0.0/16"}}}));
}

TEST_F(SplitTunnelListsTest, StoredCuratedMapOfAnotherTypeCountsAsEmpty) {
    // An array holding a host name, where an object keyed by host is expected.
    defaults.set("CuratedSitesMap", Json::array({"example.com"}));
    EXPECT_TRUE(lists->loadCuratedMap(CuratedList::Bypass)->empty());
}

TEST_F(SplitTunnelListsTest, SavingReportsOnlyNewUnknownNamesAndOnlyWithAToken) {
    // Makes "example.com" a known name, so "mail.example.com" below is covered by it and must not
    // be reported.
    lists->cacheCuratedPayload(Json{{"sites", {{"example.com", site({"192.0.2.0/24"})}}}}, 1);
    resolver.script("new.test", AF_INET, Cidrs{"198.51.100.1"});

    // Seven lines, two reports. The IPv4 and IPv6 addresses are not names, "mail.example.com" is
    // curated and the comment is skipped. "New.test/8" and "new.test" reduce to the same
    // lower-case host, and "other.test" is reported although it resolves to nothing.
    EXPECT_EQ(save(1,
                   "10.1.2.3\nmail.example.com\nNew.test/8\nnew.test\n2001:db8::1\n"
                   "# comment.test\nother.test"),
              "Changes will take effect on next connect");
    EXPECT_EQ(reports(), (std::vector<Json>{{{"domain", "new.test"}, {"list", "black"}},
                                            {{"domain", "other.test"}, {"list", "black"}}}));
    // Caching a payload sends no request, so call 0 is the first report.
    const HttpRequest& first = http.call(0).request;
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(first.headers.get("x-auth-token"), "Bearer tok-1");
    EXPECT_EQ(first.timeoutSeconds, 8);
    EXPECT_EQ(stored("SplitTunnelResolved"),
              (Json{"10.1.2.3/32", "192.0.2.0/24", "198.51.100.1/32", "2001:db8::1/128"}));

    // Saving again: only the host that is new since the last save.
    save(1, "new.test\nother.test\nthird.test");
    // Checked with ASSERT because the next line indexes the third report. "new.test" and
    // "other.test" were in the previously saved text, so only "third.test" raises the count from 2
    // to 3.
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports()[2], (Json{{"domain", "third.test"}, {"list", "black"}}));

    // The only list has its own saved text and list name.
    save(2, "new.test");
    ASSERT_EQ(reports().size(), 4u);
    // "new.test" was already reported for the bypass list, but it is new to this list's own saved
    // text and is reported again under "white".
    EXPECT_EQ(reports()[3], (Json{{"domain", "new.test"}, {"list", "white"}}));
    EXPECT_EQ(stored("SplitTunnelTextWhite"), "new.test");

    // Signed out: nothing is sent.
    token.reset();
    save(1, "fourth.test");
    // The text is still stored without a token; just the report is left out.
    EXPECT_EQ(reports().size(), 4u);
    EXPECT_EQ(stored("SplitTunnelText"), "fourth.test");
}

TEST_F(SplitTunnelListsTest, SavingResolvesOffTheMainQueueAndStoresWhenDone) {
    // Old values under both keys, so that a store made too early can be told from one made on
    // completion.
    defaults.set("SplitTunnelText", "old.test");
    defaults.set("SplitTunnelResolved", Json{"192.0.2.1/32"});
    resolver.script("slow.test", AF_INET, Cidrs{"198.51.100.3"});
    // Lookups block from here until release(), which keeps the save in flight for as long as the
    // test needs.
    resolver.hold();
    std::optional<std::string> status;
    ASSERT_TRUE(
        lists->commitSplitTunnelEntries(1, "slow.test", [&](const std::string& s) { status = s; }));
    // Without this wait the checks below could pass merely because the lookup had not begun.
    ASSERT_TRUE(resolver.waitUntilLookupStarted());

    // While the name is being looked up the main queue keeps running.
    bool otherWorkRan = false;
    queue.post([&] { otherWorkRan = true; });
    EXPECT_TRUE(queue.pumpUntil([&] { return otherWorkRan; }));
    // Neither the status nor the text may change before the addresses are known; text and routes
    // must belong to the same save.
    EXPECT_FALSE(status);
    EXPECT_EQ(stored("SplitTunnelText"), "old.test");

    resolver.release();
    ASSERT_TRUE(queue.pumpUntil([&] { return status.has_value(); }));
    EXPECT_EQ(stored("SplitTunnelText"), "slow.test");
    EXPECT_EQ(stored("SplitTunnelResolved"), Json{"198.51.100.3/32"});

    // Mode 0 saves nothing and calls nothing.
    EXPECT_FALSE(lists->commitSplitTunnelEntries(
        0, "x.test", [&](const std::string&) { ADD_FAILURE() << "mode 0 saved"; }));
}

// The orderings that lost a save: a connect asks for the routes before the save's
// answer has reached the main queue, and a quit ends the lists right after Save.
TEST_F(SplitTunnelListsTest, ASaveIsStoredBeforeARouteListOrTheEndOfTheLists) {
    enum class Then { RouteList, Destroyed };
    // The order matters: the second pass destroys the lists and nothing rebuilds them, so it has
    // to come last.
    for (const Then then : {Then::RouteList, Then::Destroyed}) {
        SCOPED_TRACE(then == Then::RouteList ? "route list" : "destroyed");
        // Mode 1 makes the route list read the bypass keys that this save writes. Both passes
        // start again from the old values.
        defaults.set("SplitTunnelMode", 1);
        defaults.set("SplitTunnelText", "old.test");
        defaults.set("SplitTunnelResolved", Json{"192.0.2.1/32"});
        resolver.script("new.test", AF_INET, Cidrs{"198.51.100.3"});
        resolver.hold();
        int statuses = 0;
        ASSERT_TRUE(lists->commitSplitTunnelEntries(1, "new.test",
                                                    [&](const std::string&) { ++statuses; }));
        ASSERT_TRUE(resolver.waitUntilLookupStarted());
        resolver.release();  // the answer is not taken off the main queue yet
        if (then == Then::RouteList) {
            EXPECT_EQ(lists->splitTunnelResolvedCIDRs(), Cidrs{"198.51.100.3/32"});
            EXPECT_EQ(statuses, 1);
        } else {
            // The destructor has to complete the store, because a quit right after Save gives the
            // queue no further turn.
            lists.reset();
            EXPECT_EQ(statuses, 0);  // nobody is left to tell
        }
        EXPECT_EQ(stored("SplitTunnelText"), "new.test");
        EXPECT_EQ(stored("SplitTunnelResolved"), Json{"198.51.100.3/32"});
        if (then == Then::RouteList) {
            // The first answer reaches the main queue before a later save's: it is
            // not stored or reported twice.
            resolver.script("later.test", AF_INET, Cidrs{"198.51.100.4"});
            ASSERT_TRUE(lists->commitSplitTunnelEntries(1, "later.test",
                                                        [&](const std::string&) { ++statuses; }));
            ASSERT_TRUE(queue.pumpUntil([&] { return statuses == 2; }));
            // Runs whatever is still queued, so a late second delivery of the first answer would
            // push the count past 2 or put the older text back.
            queue.runPending();
            EXPECT_EQ(statuses, 2);
            EXPECT_EQ(stored("SplitTunnelText"), "later.test");
        }
    }
}

TEST_F(SplitTunnelListsTest, RouteListPerMode) {
    struct Case {
        const char* name;
        // In the three Json fields null means "leave the key unset", not "store a null".
        Json mode;
        Json bypassResolved;
        Json onlyResolved;
        Cidrs routes;
    };
    const Case cases[] = {
        {"off gives nothing whatever is stored", 0, Json{"10.0.0.0/8"}, Json{"10.1.0.0/16"}, {}},
        {"absent mode reads as off", Json(), Json{"10.0.0.0/8"}, Json(), {}},
        {"bypass: stored list once each, nothing added",
         1,
         Json{"10.0.0.0/8", "10.0.0.0/8", 7, "2001:db8::/32"},
         Json(),
         {"10.0.0.0/8", "2001:db8::/32"}},
        {"only without a stored list: the backend hosts, routable only",
         2,
         Json(),
         Json(),
         {"198.51.100.10/32", "2001:db8::10/128"}},
        {"only: the backend hosts after the list, not twice",
         2,
         Json(),
         Json{"2001:db8::10/128", "203.0.113.0/24"},
         {"2001:db8::10/128", "203.0.113.0/24", "198.51.100.10/32"}},
        {"other modes use the bypass list",
         5,
         Json{"10.0.0.0/8"},
         Json{"10.1.0.0/16"},
         {"10.0.0.0/8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryUserDefaults fresh;
        // The contents are replaced and the object kept, because the lists were built on this very
        // store; no key leaks from one row into the next.
        defaults = fresh;
        if (!c.mode.is_null()) defaults.set("SplitTunnelMode", c.mode);
        if (!c.bypassResolved.is_null()) defaults.set("SplitTunnelResolved", c.bypassResolved);
        if (!c.onlyResolved.is_null()) defaults.set("SplitTunnelResolvedWhite", c.onlyResolved);
        EXPECT_EQ(lists->splitTunnelResolvedCIDRs(), c.routes);
    }
}

TEST_F(SplitTunnelListsTest, AnEmptyOnlyListIsRefusedWithTheAlert) {
    std::vector<SplitTunnelAlert> shown;
    auto show = [&](const SplitTunnelAlert& alert) { shown.push_back(alert); };
    // Three lines without an entry: a comment, a blank, and "/24", which has nothing in front of
    // the slash.
    EXPECT_FALSE(lists->validateOnlyModeNotEmpty(2, "# nothing yet\n \n/24\n", show));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Add at least one site");
    EXPECT_EQ(shown[0].informativeText,
              "In “Only listed” mode the list can’t be empty — otherwise no traffic would use "
              "the VPN. Add a site, or switch to another mode.");
    EXPECT_EQ(shown[0].button, "OK");

    // One entry is enough, even with a comment line beside it.
    EXPECT_TRUE(lists->validateOnlyModeNotEmpty(2, "# one\nexample.com", show));
    EXPECT_TRUE(lists->validateOnlyModeNotEmpty(1, "", show));
    EXPECT_TRUE(lists->validateOnlyModeNotEmpty(0, "", show));
    // Still the single alert from the refused call: accepted input must not show one.
    EXPECT_EQ(shown.size(), 1u);
}

// An address range the helper could not route is refused at save, naming its line;
// everything else reaches the empty-list check as before.
TEST_F(SplitTunnelListsTest, AnUnusablePrefixIsRefusedNamingItsLine) {
    struct Case {
        const char* name;
        long long mode;
        std::string text;
        // Counted from 1 over every line of the text, blank and comment lines included, so it
        // matches what the user sees in the editor.
        int line;  // 0: accepted
        // The offending line as the alert quotes it: outer spaces removed, a trailing comment
        // kept.
        std::string entry;
    };
    const std::vector<Case> cases = {
        {"IPv4 prefix too long", 1, "example.com\n10.0.0.1/33\n", 2, "10.0.0.1/33"},
        {"IPv6 prefix too long", 2, "# office\n\n  2001:db8::1/129 ", 3, "2001:db8::1/129"},
        {"comment after the range", 1, "10.0.0.0/8 # office", 1, "10.0.0.0/8 # office"},
        {"empty prefix", 2, "a.test\r\nb.test\r\n192.0.2.0/", 3, "192.0.2.0/"},
        {"signed prefix", 1, "192.0.2.0/+24", 1, "192.0.2.0/+24"},
        {"second slash", 2, "a.test\u2028192.0.2.0/24/8", 2, "192.0.2.0/24/8"},
        {"the first of two", 1, "10.0.0.0/99\n10.0.0.0/98", 1, "10.0.0.0/99"},
        {"usable ranges and domains", 1,
         "10.0.0.0/8\n2001:db8::/32\n192.0.2.1/032\nExample.com/24\n", 0, ""},
        {"limits", 2, "0.0.0.0/0\n10.0.0.1/32\n::/0\n2001:db8::1/128", 0, ""},
        {"comment lines are not entries", 1, "# 10.0.0.0/99", 0, ""},
        {"nothing is saved in mode 0", 0, "10.0.0.1/33", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SplitTunnelAlert> shown;
        const bool ok = lists->validateSplitTunnelEntries(
            c.mode, c.text, [&](const SplitTunnelAlert& alert) { shown.push_back(alert); });
        if (c.line == 0) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(shown.empty());
            continue;
        }
        EXPECT_FALSE(ok);
        // One alert at most, even for the row with two bad ranges: checking stops at the first.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, "Check line " + std::to_string(c.line) + " of the list");
        EXPECT_EQ(shown[0].informativeText,
                  "“" + c.entry +
                      "” can’t be routed: after an address, “/” must be followed by a prefix "
                      "length only — from 0 to 32 for IPv4, from 0 to 128 for IPv6.");
        EXPECT_EQ(shown[0].button, "OK");
    }
    // The empty "Only listed" check still follows.
    std::vector<SplitTunnelAlert> shown;
    // A text of comments has no bad prefix, so it passes the first check and is refused by the
    // second, with one alert.
    EXPECT_FALSE(lists->validateSplitTunnelEntries(
        2, "# none\n", [&](const SplitTunnelAlert& alert) { shown.push_back(alert); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Add at least one site");
}

TEST_F(SplitTunnelListsTest, FailedOrUnreadableFetchesLeaveTheMapsAlone) {
    lists->cacheCuratedPayload(Json{{"sites", {{"example.com", site({"192.0.2.0/24"})}}}}, 1);
    // Compared after each row, so damage done by one failure is noticed in that row.
    const Json before = stored("CuratedSitesMap");
    struct Case {
        const char* name;
        test::FakeHttpTransport::Behaviour behaviour;
    };
    // Each row breaks at a different stage: no answer, a failing status, a body that does not
    // parse, and valid JSON of the wrong type.
    const Case cases[] = {
        {"transport error", test::FakeHttpTransport::refuse()},
        {"server error", test::FakeHttpTransport::answer(503, R"({"sites":{}})")},
        {"not JSON", test::FakeHttpTransport::answer(200, "<html>")},
        {"not an object", test::FakeHttpTransport::answer(200, "[1,2]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http.on(std::string(kBase) + "/bypass/curated", c.behaviour);
        bool done = false;
        // The completion must run on failure as well; a caller waiting for it would otherwise
        // hang.
        lists->refreshCuratedSitesMap([&] { done = true; });
        ASSERT_TRUE(queue.pumpUntil([&] { return done; }));
        EXPECT_EQ(stored("CuratedSitesMap"), before);
        // Checked besides the store, because lookups must also keep answering after a failed
        // fetch.
        EXPECT_EQ(lists->curatedCIDRsForHost("example.com"), Cidrs{"192.0.2.0/24"});
    }
    const HttpRequest& plain = http.call(0).request;
    EXPECT_EQ(plain.method, "GET");
    EXPECT_FALSE(plain.headers.contains("User-Agent"));
}

}  // namespace
}  // namespace kova
