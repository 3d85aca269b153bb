// The mapper on this machine's ports against real routers in network namespaces the
// test creates (root only): Debian's miniupnpd with its nftables backend, checked
// with miniupnpc's upnpc, and the scripted router for what miniupnpd will not do.
#include <gtest/gtest.h>

#include <chrono>

#include "personal_server/upnp/UPnPMapper.h"
#include "personal_server/upnp/UPnPSystemPorts.h"
#include "tests/support/UPnPRouterLab.h"

namespace kova::upnp {
namespace {

using test::UPnPRouterLab;

// The dropped-mapping case below spells this number out in the log text it expects, so a change
// here has to be made there too.
constexpr int kPort = 41990;

// Matches a part of a line, so a case can name the words it cares about and leave the rest of the
// line open.
bool logged(const std::vector<std::string>& log, const std::string& text) {
    for (const auto& line : log) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The next search starts one character after the last hit, not after its end, so overlapping hits
// count too: "aa" in "aaa" gives 2.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Checks each change twice, through the mapper and through upnpc, so a mapper that misread its own
// writes would still be caught.
TEST(MiniupnpdLabTest, MapsListsAndRemovesAPort) {
    if (auto why = UPnPRouterLab::unavailableReason(true); !why.empty()) GTEST_SKIP() << why;
    UPnPRouterLab lab("up");
    ASSERT_TRUE(lab.ready());
    std::string error;
    ASSERT_TRUE(lab.startMiniupnpd(&error)) << error;

    const std::string mapping =
        "UDP " + std::to_string(kPort) + "->" + UPnPRouterLab::kHome + ":" + std::to_string(kPort);
    // The sockets have to be opened in the home namespace, so the ports, the mapper and the upnpc
    // runs all stay inside this call. An ASSERT in the lambda leaves only the lambda.
    lab.inHome([&] {
        UPnPSystemPorts system;
        std::vector<std::string> log;
        // The log callback holds `log` by reference, and the mapper uses the ports of `system`.
        // Both are declared before the mapper so that they are destroyed after it.
        UPnPMapper mapper(system.mapperPorts([&log](const std::string& l) { log.push_back(l); }));

        // miniupnpd waits a random part of the search's MX (2 s) before it answers, so
        // now and then its answer lands just after the 2 s receive time-out; a search
        // that missed it is sent again, as the user's retry would.
        auto locations = mapper.discoverLocations();
        // At most three more searches, four in all, and none once an answer has come.
        for (int retry = 0; retry < 3 && locations.empty(); ++retry) {
            locations = mapper.discoverLocations();
        }
        // Exactly one entry is wanted, so an empty list after all retries fails here, before
        // locations[0] is read.
        ASSERT_EQ(locations.size(), 1u);
        EXPECT_TRUE(
            locations[0].starts_with(std::string("http://") + UPnPRouterLab::kRouterLan + ":"))
            << locations[0];
        bool available = mapper.isAvailable();  // searches again: the same delay applies
        for (int retry = 0; retry < 3 && !available; ++retry) available = mapper.isAvailable();
        EXPECT_TRUE(available);
        // Read after isAvailable, whose search is what settles the service.
        EXPECT_NE(mapper.serviceType().find("WANIPConnection"), std::string::npos);

        EXPECT_TRUE(
            mapper.addUDPMapping(kPort, UPnPRouterLab::kHome, kPort, "KOVA personal server"));
        EXPECT_NE(lab.homeOutput({"upnpc", "-l"}).find(mapping), std::string::npos);
        EXPECT_EQ(mapper.internalClientForUDPExternalPort(kPort), UPnPRouterLab::kHome);
        EXPECT_EQ(mapper.externalIPAddress(), UPnPRouterLab::kRouterWan);

        // The add is undone in steps that each have a check: upnpc no longer lists the entry, and
        // the mapper's own lookup finds no client for the port.
        EXPECT_TRUE(mapper.removeUDPMapping(kPort));
        EXPECT_EQ(lab.homeOutput({"upnpc", "-l"}).find(mapping), std::string::npos);
        EXPECT_EQ(mapper.internalClientForUDPExternalPort(kPort), std::nullopt);
        // Removing a mapping that is already gone counts as success, so a caller may repeat a
        // removal.
        EXPECT_TRUE(mapper.removeUDPMapping(kPort));
        // The whole run must pass without a log line. The streamed log.front() is evaluated only
        // when the check fails, which is when the log has a first line.
        EXPECT_TRUE(log.empty()) << log.front();
    });
}

// One scripted router per case, on a lab shared by the cases.
class ScriptedRouterLabTest : public ::testing::Test {
  protected:
    // Runs once before the first case. Where the lab cannot be had, lab_ stays null, and SetUp
    // skips the cases one by one with the reason.
    static void SetUpTestSuite() {
        if (UPnPRouterLab::unavailableReason(false).empty()) lab_ = new UPnPRouterLab("us");
    }
    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
    }
    // A skip or a failed ASSERT here keeps the case body from running, so the bodies may use lab_
    // without testing it.
    void SetUp() override {
        if (auto why = UPnPRouterLab::unavailableReason(false); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(lab_ && lab_->ready());
    }
    // Runs after a skipped SetUp as well, when lab_ may be null. Stopping the router here lets the
    // next case start one with its own arguments.
    void TearDown() override {
        if (lab_) lab_->stopRouter();
    }
    // Each call starts one router. A case that needs several has to stop the last one before it
    // calls this again, as the loop over the locations does.
    void startRouter(const std::vector<std::string>& args) {
        std::string error;
        ASSERT_TRUE(lab_->startScriptedRouter(KOVA_SCRIPTED_ROUTER, args, &error)) << error;
    }
    // Runs `work` with a fresh mapper in the home namespace.
    void withMapper(const std::function<void(UPnPMapper&, std::vector<std::string>&)>& work) {
        // Ports, log and mapper live for this one call only. Checks on the mapper or its log
        // belong in `work`; the router's own log belongs to the lab and can be read afterwards.
        lab_->inHome([&] {
            UPnPSystemPorts system;
            std::vector<std::string> log;
            UPnPMapper mapper(
                system.mapperPorts([&log](const std::string& l) { log.push_back(l); }));
            work(mapper, log);
        });
    }
    // Static because gtest makes a new fixture object for each case, while the lab has to last
    // from the first case to the last.
    static UPnPRouterLab* lab_;
};

UPnPRouterLab* ScriptedRouterLabTest::lab_ = nullptr;

// With only the PPP service on offer, the mapper has to choose it and then use its control URL for
// a full add and removal, not merely report it.
TEST_F(ScriptedRouterLabTest, UsesWanPppConnectionWhenThatIsAllThereIs) {
    startRouter({"--services", "ppp"});
    withMapper([](UPnPMapper& mapper, std::vector<std::string>&) {
        EXPECT_TRUE(mapper.isAvailable());
        EXPECT_EQ(mapper.serviceType(), "urn:schemas-upnp-org:service:WANPPPConnection:1");
        EXPECT_EQ(mapper.controlURL(), "http://192.168.77.1:5080/ctl/PPPConn");
        EXPECT_TRUE(mapper.addUDPMapping(kPort, UPnPRouterLab::kHome, kPort, std::nullopt));
        EXPECT_TRUE(mapper.removeUDPMapping(kPort));
    });
}

// The router says yes to the add but does not keep the entry, so a mapper that trusted the answer
// alone would return true here.
TEST_F(ScriptedRouterLabTest, AnAcceptedButDroppedMappingFailsAfterTwoLookups) {
    startRouter({"--drop-adds"});
    withMapper([](UPnPMapper& mapper, std::vector<std::string>& log) {
        ASSERT_TRUE(mapper.isAvailable());
        const auto started = std::chrono::steady_clock::now();
        // The internal port 1194 differs from the external one, so the log line below shows which
        // side of the arrow is which.
        EXPECT_FALSE(mapper.addUDPMapping(kPort, UPnPRouterLab::kHome, 1194, std::nullopt));
        // The lower bound shows that the mapper lets time pass before it gives up, and does not
        // send both lookups back to back.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
        EXPECT_TRUE(logged(log,
                           "UPnP: AddPortMapping udp/41990 -> 192.168.77.20:1194 accepted by "
                           "the router but the entry is not there"));
    });
    // Counted in the router's log, so it holds for what really went over the wire: one lookup and
    // one repeat, no more.
    EXPECT_EQ(occurrences(lab_->routerLog(), "SOAP GetSpecificPortMappingEntry"), 2);
}

// What counts is that the entry is gone, not the answer to the delete: removal reports success
// although the router answers with an error.
TEST_F(ScriptedRouterLabTest, ADeleteErrorWithTheEntryGoneCountsAsRemoved) {
    startRouter({"--delete-error"});
    withMapper([](UPnPMapper& mapper, std::vector<std::string>&) {
        EXPECT_TRUE(mapper.addUDPMapping(kPort, UPnPRouterLab::kHome, kPort, std::nullopt));
        EXPECT_TRUE(mapper.removeUDPMapping(kPort));
    });
    // One request only: the error must not make the mapper send the delete again.
    EXPECT_EQ(occurrences(lab_->routerLog(), "SOAP DeletePortMapping"), 1);
}

TEST_F(ScriptedRouterLabTest, AZeroExternalAddressIsNone) {
    startRouter({"--external-address", "0.0.0.0"});
    withMapper([](UPnPMapper& mapper, std::vector<std::string>&) {
        EXPECT_TRUE(mapper.isAvailable());
        EXPECT_EQ(mapper.externalIPAddress(), std::nullopt);
    });
}

TEST_F(ScriptedRouterLabTest, LocationsElsewhereAreNotFollowed) {
    const std::string port = std::to_string(UPnPRouterLab::kScriptedRouterPort);
    // Each row spoils the location in its own way: a host other than the one that answered, a
    // public address, another scheme, or a name in place of an address. Port and path stay those
    // of the router.
    const std::pair<const char*, std::string> rows[] = {
        {"another host", "http://192.168.77.5:" + port + "/rootDesc.xml"},
        {"a public address",
         std::string("http://") + UPnPRouterLab::kRouterWan + ":" + port + "/rootDesc.xml"},
        {"https", "https://192.168.77.1:" + port + "/rootDesc.xml"},
        {"a name", "http://router.home:" + port + "/rootDesc.xml"},
    };
    for (const auto& [name, location] : rows) {
        SCOPED_TRACE(name);
        startRouter({"--location", location});
        withMapper([&location](UPnPMapper& mapper, std::vector<std::string>& log) {
            EXPECT_FALSE(mapper.isAvailable());
            // One refused location gives one log line, which has to name the location so that a
            // user can see what was passed over.
            ASSERT_EQ(log.size(), 1u);
            EXPECT_NE(log[0].find("skipped"), std::string::npos) << log[0];
            EXPECT_NE(log[0].find(location), std::string::npos) << log[0];
        });
        // The router did receive the search, so the absence of a GET below means the location was
        // refused and not that the search got lost.
        EXPECT_NE(lab_->routerLog().find("SSDP M-SEARCH"), std::string::npos);
        EXPECT_EQ(lab_->routerLog().find("GET "), std::string::npos);
        // The next row starts another router; TearDown would stop only the last one.
        lab_->stopRouter();
    }
}

TEST_F(ScriptedRouterLabTest, ATenMegabyteDescriptionIsNotRead) {
    // The argument is 10,485,760 bytes.
    startRouter({"--description-bytes", std::to_string(10 * 1024 * 1024)});
    withMapper([](UPnPMapper& mapper, std::vector<std::string>&) {
        EXPECT_FALSE(mapper.isAvailable());
        EXPECT_TRUE(mapper.controlURL().empty());
    });
    // The description was asked for, so the failure comes from its size and not from a location
    // that was refused beforehand.
    EXPECT_NE(lab_->routerLog().find("GET /rootDesc.xml"), std::string::npos);
}

TEST_F(ScriptedRouterLabTest, ASoapAnswerThatNeverFinishesIsGivenUpAfterEightSeconds) {
    // Only this action hangs, so discovery works and the time measured below is that of the single
    // SOAP call.
    startRouter({"--hang", "GetExternalIPAddress"});
    withMapper([](UPnPMapper& mapper, std::vector<std::string>&) {
        ASSERT_TRUE(mapper.isAvailable());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(mapper.externalIPAddress(), std::nullopt);
        const auto waited = std::chrono::steady_clock::now() - started;
        // The window leaves 0.1 s below the eight seconds for timer rounding and 1.5 s above for a
        // slow machine. Without the lower bound, an immediate failure would pass as well.
        EXPECT_GE(waited, std::chrono::milliseconds(7900));
        EXPECT_LT(waited, std::chrono::milliseconds(9500));
    });
}

}  // namespace
}  // namespace kova::upnp
