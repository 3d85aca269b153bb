// The mapper's timelines and rules on a virtual home network: discovery, resolution,
// every operation, the router misbehaving, and the router URLs it must not follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "personal_server/upnp/SoapText.h"
#include "personal_server/upnp/UPnPMapper.h"
#include "tests/personal_server/VirtualLan.h"

namespace kova::upnp {
namespace {

using test::VirtualLan;

// The tests join these by hand: kControl is the host and port of kLocation plus "/ctl/IPConn", so
// a change to one needs the same change in the others.
constexpr const char* kRouter = "192.168.1.1";
constexpr const char* kLocation = "http://192.168.1.1:5000/rootDesc.xml";
constexpr const char* kControl = "http://192.168.1.1:5000/ctl/IPConn";
constexpr const char* kHome = "192.168.1.20";

// One home network and a fresh mapper on it.
struct Home {
    VirtualMainQueue queue;
    VirtualLan lan{queue};
    std::vector<std::string> log;
    // Built from lan and given the address of log, so both must be declared earlier. A test can
    // still add routers afterwards, because the network is searched when a mapper method is
    // called.
    UPnPMapper mapper{lan.ports(&log)};
    SteadyTime started = queue.now();

    // A router that answers the search and offers WANIPConnection.
    void withRouter() {
        lan.answerWith(kRouter, kLocation);
        lan.description(kLocation, {{"WANIPConnection", "/ctl/IPConn"}});
        lan.router.controlUrl = kControl;
    }
    // Seconds on the virtual clock, counted from the construction of Home or the last
    // restartClock(); a test of an 8 s wait need not take 8 real seconds.
    double elapsed() const { return std::chrono::duration<double>(queue.now() - started).count(); }
    void restartClock() { started = queue.now(); }
    bool logged(const std::string& text) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
};

TEST(UPnPMapperTest, SendsTheSearchOnceToTheSsdpGroup) {
    Home home;
    (void)home.mapper.discoverLocations();
    // An ASSERT, since the checks after it index sent[0] and would read past the end of an empty
    // vector.
    ASSERT_EQ(home.lan.sent.size(), 1u);
    // Compared byte for byte: each header line ends in CRLF, and the second CRLF at the end is the
    // empty line that closes the header block.
    EXPECT_EQ(home.lan.sent[0].bytes,
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
              "2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
    EXPECT_EQ(home.lan.sent[0].bytes.size(), 137u);
    EXPECT_EQ(home.lan.sent[0].address, "239.255.255.250");
    EXPECT_EQ(home.lan.sent[0].port, 1900);
}

// The edge cases worth testing, one row each: what the network holds, then what the
// mapper must do with it.
TEST(UPnPMapperTest, EdgeCases) {
    using Services = std::vector<std::pair<std::string, std::string>>;
    // Builds the arrange and check halves of a row that expects a successful resolution. Both
    // lambdas capture by copy because they run long after this call has returned; the captured
    // pointers refer to string literals, which live for the whole program.
    auto resolvesTo = [](const char* location, Services services, const char* serviceType,
                         const char* control) {
        return std::make_pair(
            [=](Home& home) {
                home.lan.answerWith(kRouter, location);
                home.lan.description(location, services);
            },
            [=](Home& home) {
                EXPECT_TRUE(home.mapper.isAvailable());
                EXPECT_EQ(home.mapper.serviceType(), serviceType);
                EXPECT_EQ(home.mapper.controlURL(), control);
            });
    };
    const char* kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const char* kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    struct Row {
        const char* name;
        // The first function prepares the network, the second calls the mapper and checks it. Both
        // get the same Home, in that order.
        std::pair<std::function<void(Home&)>, std::function<void(Home&)>> arrangeAndCheck;
    };
    const Row rows[] = {
        {"no router answers",
         {[](Home&) {},
          [](Home& home) {
              EXPECT_TRUE(home.mapper.discoverLocations().empty());
              EXPECT_DOUBLE_EQ(home.elapsed(), 2.0);
              EXPECT_FALSE(home.mapper.isAvailable());
              EXPECT_EQ(home.mapper.externalIPAddress(), std::nullopt);
              EXPECT_FALSE(home.mapper.addUDPMapping(41990, kHome, 41990, "KOVA"));
              EXPECT_EQ(home.mapper.internalClientForUDPExternalPort(41990), std::nullopt);
              EXPECT_FALSE(home.mapper.removeUDPMapping(41990));
              // One 2 s discovery per call, nothing else.
              EXPECT_DOUBLE_EQ(home.elapsed(), 12.0);
              // A failed resolution is not remembered, so each of the five operations searches
              // again: with the direct discoverLocations() call that makes 6 sockets and 6 * 2 s =
              // 12 s.
              EXPECT_EQ(home.lan.socketsOpened, 6);
              EXPECT_TRUE(home.lan.requests.empty());
          }}},
        {"the same location twice",
         {[](Home& home) {
              home.lan.answerWith(kRouter, kLocation);
              home.lan.answerWith("192.168.1.2", "http://192.168.1.2/desc.xml");
              // Repeats the first location after a different one, so dropping only neighbouring
              // duplicates would not pass.
              home.lan.answerWith(kRouter, kLocation);
          },
          [](Home& home) {
              // The result keeps the order of first arrival. The duplicate is dropped but still
              // costs its 0.1 s of reading: 3 * 0.1 + 2 = 2.3 s.
              EXPECT_EQ(home.mapper.discoverLocations(),
                        (std::vector<std::string>{kLocation, "http://192.168.1.2/desc.xml"}));
              // 0.1 s per answer, then the time-out after the last one.
              EXPECT_NEAR(home.elapsed(), 2.3, 1e-9);
          }}},
        {"explicit port",
         resolvesTo("http://192.168.1.1:5000/rootDesc.xml", {{"WANIPConnection", "/ctl/IPConn"}},
                    kIp, "http://192.168.1.1:5000/ctl/IPConn")},
        {"control path without a leading slash",
         resolvesTo("http://192.168.1.1:5000/rootDesc.xml", {{"WANIPConnection", "ctl/IPConn"}},
                    kIp, "http://192.168.1.1:5000/ctl/IPConn")},
        {"location without a port",
         resolvesTo("http://192.168.1.1/rootDesc.xml", {{"WANIPConnection", "/ctl/IPConn"}}, kIp,
                    "http://192.168.1.1/ctl/IPConn")},
        {"control path beginning with http",
         resolvesTo("http://192.168.1.1:5000/rootDesc.xml",
                    {{"WANIPConnection", "http://192.168.1.1:49000/upnp/ctl"}}, kIp,
                    "http://192.168.1.1:49000/upnp/ctl")},
        {"WANPPPConnection only", resolvesTo(kLocation, {{"WANPPPConnection", "/ctl/PPP"}}, kPpp,
                                             "http://192.168.1.1:5000/ctl/PPP")},
        {"both services, PPP first",
         resolvesTo(kLocation, {{"WANPPPConnection", "/ctl/PPP"}, {"WANIPConnection", "/ctl/IP"}},
                    kIp, "http://192.168.1.1:5000/ctl/IP")},
        {"AddPortMapping accepted, entry never listed",
         {[](Home& home) {
              home.withRouter();
              home.lan.router.dropsAdds = true;
          },
          [](Home& home) {
              EXPECT_FALSE(home.mapper.addUDPMapping(41990, kHome, 41991, std::nullopt));
              // Acceptance by the router is not enough: the mapper looks the entry up, tries once
              // more when it is missing, and then reports failure.
              EXPECT_EQ(home.lan.lookups, 2);
              // Comparing the whole log also proves that the failed add writes one line, not one
              // per lookup.
              EXPECT_EQ(home.log,
                        std::vector<std::string>{"UPnP: AddPortMapping udp/41990 -> "
                                                 "192.168.1.20:41991 accepted by the router but "
                                                 "the entry is not there"});
          }}},
        {"DeletePortMapping error, entry gone",
         {[](Home& home) {
              home.withRouter();
              home.lan.router.deleteFails = true;
          },
          [](Home& home) {
              // What counts is that the entry is gone, not how the delete was answered. After the
              // error a lookup finds nothing for the port, so the result is true.
              EXPECT_TRUE(home.mapper.removeUDPMapping(41990));
              EXPECT_EQ(
                  home.lan.soapActions(),
                  (std::vector<std::string>{"DeletePortMapping", "GetSpecificPortMappingEntry"}));
          }}},
        {"external address 0.0.0.0",
         {[](Home& home) {
              home.withRouter();
              // The router does answer here, but with the unspecified address, which the mapper
              // must report as no address at all.
              home.lan.router.externalAddress = "0.0.0.0";
          },
          [](Home& home) { EXPECT_EQ(home.mapper.externalIPAddress(), std::nullopt); }}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new Home for each row puts the clock, the log and the counters back to their start, so
        // the exact totals in one row cannot depend on another.
        Home home;
        row.arrangeAndCheck.first(home);
        row.arrangeAndCheck.second(home);
    }
}

TEST(UPnPMapperTest, ReadsNoMoreThanTwentyAnswers) {
    Home home;
    for (int i = 0; i < 25; ++i) {
        // Ports 5000 to 5024 make all 25 locations different, so the drop to 20 comes from the
        // reading limit and not from the removal of duplicates.
        home.lan.answerWith(kRouter, "http://192.168.1.1:" + std::to_string(5000 + i) + "/d.xml");
    }
    EXPECT_EQ(home.mapper.discoverLocations().size(), 20u);
}

TEST(UPnPMapperTest, ResolutionIsKeptOnceSetAndRetriedAfterAFailure) {
    Home home;
    // The network is still empty, so this search fails. The router is added after it to show that
    // the failure does not stick.
    EXPECT_FALSE(home.mapper.isAvailable());
    EXPECT_EQ(home.lan.socketsOpened, 1);
    home.withRouter();
    EXPECT_TRUE(home.mapper.isAvailable());
    EXPECT_EQ(home.lan.socketsOpened, 2);
    EXPECT_TRUE(home.mapper.externalIPAddress().has_value());
    EXPECT_TRUE(home.mapper.isAvailable());
    // Still 2 sockets after two further calls: once a control URL is set, it is reused without
    // another search.
    EXPECT_EQ(home.lan.socketsOpened, 2);
    EXPECT_EQ(home.mapper.controlURL(), kControl);
}

TEST(UPnPMapperTest, TriesTheNextLocationWhenADescriptionNeverArrives) {
    Home home;
    // Queued before withRouter() so that its location comes first and the mapper has to get past
    // the hanging description to reach the good one.
    home.lan.answerWith(kRouter, "http://192.168.1.1:4000/hangs.xml");
    home.withRouter();
    VirtualLan::Page hangs;
    hangs.never = true;
    home.lan.page("http://192.168.1.1:4000/hangs.xml", hangs);
    EXPECT_TRUE(home.mapper.isAvailable());
    EXPECT_EQ(home.mapper.controlURL(), kControl);
    // Discovery (0.2 s + 2 s), the 8 s wait, then the second description.
    EXPECT_NEAR(home.elapsed(), 2.2 + 8 + 0.05, 0.02);
}

TEST(UPnPMapperTest, AddSendsTheExactSoapRequest) {
    Home home;
    home.withRouter();
    ASSERT_TRUE(home.mapper.addUDPMapping(41990, kHome, 1194, "KOVA personal server"));
    ASSERT_TRUE(home.mapper.addUDPMapping(41991, kHome, 1195, std::nullopt));
    ASSERT_TRUE(home.mapper.addUDPMapping(41992, kHome, 1196, "a<b & \"c\"'"));
    std::vector<HttpRequest> adds;
    // The recorded requests also include the fetch of the description and the lookups that verify
    // each add, so the adds are picked out by their SOAPAction header.
    for (const auto& r : home.lan.requests) {
        // A request without this header yields an empty string here and is passed over.
        if (r.headers.get("SOAPAction").value_or("").find("#AddPortMapping") != std::string::npos) {
            adds.push_back(r);
        }
    }
    ASSERT_EQ(adds.size(), 3u);
    const auto& first = adds[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.url, kControl);
    EXPECT_EQ(first.headers.get("Content-Type"), "text/xml; charset=\"utf-8\"");
    // The quotation marks are part of the header value: they enclose the service type, a '#' and
    // the action name.
    EXPECT_EQ(first.headers.get("SOAPAction"),
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    // The body is compared as one string, so the order of the arguments and the lack of white
    // space between elements are part of what is checked.
    EXPECT_EQ(first.body,
              "<?xml version=\"1.0\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>41990</NewExternalPort>"
              "<NewProtocol>UDP</NewProtocol><NewInternalPort>1194</NewInternalPort>"
              "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
              "<NewPortMappingDescription>KOVA personal server</NewPortMappingDescription>"
              "<NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
    // With no description given, the mapper fills in "KOVA" and does not leave the element empty.
    EXPECT_NE(adds[1].body->find("<NewPortMappingDescription>KOVA</NewPortMappingDescription>"),
              std::string::npos);
    // The five characters with a meaning in XML must be escaped so that a description cannot break
    // the envelope; this one contains '<', '&' and both kinds of quote.
    EXPECT_NE(adds[2].body->find("<NewPortMappingDescription>a&lt;b &amp; &quot;c&quot;&apos;"
                                 "</NewPortMappingDescription>"),
              std::string::npos);
}

TEST(UPnPMapperTest, AddIsVerifiedByLookups) {
    // The pauses column shows the schedule: 0.7 s follows each lookup that misses, including the
    // last. An entry found at once costs no pause, one found at the second lookup costs 0.7 s, and
    // one never found costs 1.4 s.
    struct Row {
        const char* name;
        bool dropsAdds;
        bool listsAfterOneLookup;
        // Any row with a status other than 200 stands for a refusal: the add fails straight away,
        // with no lookup, no pause and no log line.
        long addStatus;
        bool result;
        int lookups;
        double pauses;  // seconds spent in the verification pauses
        bool logged;
    } rows[] = {
        {"listed at once", false, false, 200, true, 1, 0, false},
        {"listed at the second lookup", false, true, 200, true, 2, 0.7, false},
        {"accepted but never listed", true, false, 200, false, 2, 1.4, true},
        {"refused", false, false, 718, false, 0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        home.withRouter();
        // Resolved ahead of restartClock(), so the time for discovery and the description stays
        // out of the measured interval.
        ASSERT_TRUE(home.mapper.isAvailable());
        home.lan.router.dropsAdds = row.dropsAdds;
        home.lan.router.listsAfterOneLookup = row.listsAfterOneLookup;
        home.lan.router.addStatus = row.addStatus;
        home.restartClock();
        EXPECT_EQ(home.mapper.addUDPMapping(41990, kHome, 41991, std::nullopt), row.result);
        EXPECT_EQ(home.lan.lookups, row.lookups);
        // One exchange for the add and one per lookup, 0.05 s each. For the entry listed at the
        // second lookup that is 3 * 0.05 = 0.15 s, and 0.85 s with its pause; the tolerance grows
        // with the number of exchanges.
        const double exchanges = 0.05 * (1 + row.lookups);
        EXPECT_NEAR(home.elapsed(), exchanges + row.pauses, 0.02 * (1 + row.lookups));
        EXPECT_EQ(home.logged("UPnP: AddPortMapping udp/41990 -> 192.168.1.20:41991 accepted by "
                              "the router but the entry is not there"),
                  row.logged);
        EXPECT_EQ(home.log.size(), row.logged ? 1u : 0u);
    }
}

TEST(UPnPMapperTest, AddFailsWhenTheEntryPointsElsewhere) {
    Home home;
    home.withRouter();
    home.lan.router.dropsAdds = true;
    // The port already belongs to another client, and dropsAdds keeps the accepted add from
    // replacing it. A lookup therefore finds an entry, but one with the wrong internal client,
    // which must not count as success.
    home.lan.router.mappings[41990] = "192.168.1.99";
    EXPECT_FALSE(home.mapper.addUDPMapping(41990, kHome, 41990, std::nullopt));
    EXPECT_EQ(home.mapper.internalClientForUDPExternalPort(41990), "192.168.1.99");
}

TEST(UPnPMapperTest, RemoveIsTrueWhenTheEntryIsGone) {
    // The result follows from whether the entry exists afterwards: a refused delete is a failure
    // only in the last row, where the mapping remains.
    struct Row {
        const char* name;
        bool mapped;
        bool deleteFails;
        bool result;
    } rows[] = {
        {"deleted", true, false, true},
        {"error, no such entry", false, false, true},
        {"error, entry still there", true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        home.withRouter();
        if (row.mapped) home.lan.router.mappings[41990] = kHome;
        home.lan.router.deleteFails = row.deleteFails;
        EXPECT_EQ(home.mapper.removeUDPMapping(41990), row.result);
    }
}

TEST(UPnPMapperTest, ExternalAddressFromTheRouter) {
    // An empty answer means no address, and white space or line breaks around an address are
    // trimmed before it is returned.
    struct Row {
        const char* answer;
        std::optional<std::string> address;
    } rows[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"", std::nullopt},
        {" \r\n 198.51.100.1\n", "198.51.100.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        Home home;
        home.withRouter();
        home.lan.router.externalAddress = row.answer;
        EXPECT_EQ(home.mapper.externalIPAddress(), row.address);
    }
}

TEST(UPnPMapperTest, AnAnswerThatNeverFinishesIsGivenUpAfterEightSeconds) {
    Home home;
    home.withRouter();
    ASSERT_TRUE(home.mapper.isAvailable());
    home.lan.router.silentActions["GetExternalIPAddress"] = true;
    home.restartClock();
    EXPECT_EQ(home.mapper.externalIPAddress(), std::nullopt);
    // Exactly 8 s, with no exchange time added, because the answer never arrives and the clock
    // moves by the waiting limit alone.
    EXPECT_DOUBLE_EQ(home.elapsed(), 8.0);
}

TEST(UPnPMapperTest, ALateAnswerIsNotTakenForTheNextOne) {
    Home home;
    home.withRouter();
    ASSERT_TRUE(home.mapper.isAvailable());
    // The first answer lands 20 ms into the second call's wait, before its own answer.
    home.lan.router.slowActions["GetExternalIPAddress"] = 8.02;
    // The answer needs 8.02 s and the wait ends at 8 s, so this call gives up while its answer is
    // still on the way.
    EXPECT_EQ(home.mapper.externalIPAddress(), std::nullopt);
    home.lan.router.slowActions["GetExternalIPAddress"] = 0.05;
    // A different address for the second call lets a mix-up show: were the late answer to carry
    // the earlier address and be taken for this one, the comparison would fail.
    home.lan.router.externalAddress = "198.51.100.2";
    EXPECT_EQ(home.mapper.externalIPAddress(), "198.51.100.2");
}

TEST(UPnPMapperTest, AskingForTheMappingBeforeResolvingSendsNothing) {
    Home home;
    // Nothing has set a control URL yet, so the result must come back without data and no HTTP
    // request may go out.
    EXPECT_FALSE(home.mapper.soapAction("GetExternalIPAddress", "").data.has_value());
    EXPECT_TRUE(home.lan.requests.empty());
}

TEST(UPnPMapperTest, FollowsOnlyPlainHttpToThePrivateAddressThatAnswered) {
    // The sender is the address the search answer came from. In most rows the host in the location
    // matches it, so that a different rule has to reject the URL. The numeric row spells the
    // sender as one number: 192 * 2^24 + 168 * 2^16 + 1 * 2^8 + 1 = 3232235777.
    struct Row {
        const char* name;
        const char* sender;
        const char* location;
    } rows[] = {
        {"another host", "192.168.1.1", "http://192.168.1.2:5000/rootDesc.xml"},
        {"public address", "203.0.113.1", "http://203.0.113.1:5000/rootDesc.xml"},
        {"https", "192.168.1.1", "https://192.168.1.1:5000/rootDesc.xml"},
        {"a name", "192.168.1.1", "http://router.home:5000/rootDesc.xml"},
        {"port 0", "192.168.1.1", "http://192.168.1.1:0/rootDesc.xml"},
        {"port 65536", "192.168.1.1", "http://192.168.1.1:65536/rootDesc.xml"},
        {"user part", "192.168.1.1", "http://evil@192.168.1.1/rootDesc.xml"},
        {"loopback", "127.0.0.1", "http://127.0.0.1:5000/rootDesc.xml"},
        {"numeric form", "192.168.1.1", "http://3232235777/rootDesc.xml"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        home.lan.answerWith(row.sender, row.location);
        // A usable description waits at every one of these URLs, so a mapper that did fetch it
        // would become available and fail the test, not just run into a missing page.
        home.lan.description(row.location, {{"WANIPConnection", "/ctl/IPConn"}});
        EXPECT_FALSE(home.mapper.isAvailable());
        EXPECT_TRUE(home.lan.requests.empty());
        // One location gives one log line; the ASSERT also guards the log[0] below.
        ASSERT_EQ(home.log.size(), 1u);
        EXPECT_NE(home.log[0].find(std::string("skipped")), std::string::npos) << home.log[0];
        EXPECT_TRUE(home.log[0].starts_with("UPnP: ")) << home.log[0];
        // Asked directly, the same rules hold, without the sender check.
        if (std::string(row.name) != "another host") {
            EXPECT_FALSE(home.mapper.resolveControlFromLocation(row.location));
            EXPECT_TRUE(home.lan.requests.empty());
        }
    }
}

TEST(UPnPMapperTest, SendsSoapOnlyToTheDescriptionsHost) {
    // Another host, another scheme, a name in place of an address, and a line break that could
    // start a header of its own inside the request.
    for (const char* control : {"http://192.168.1.2:5000/ctl", "https://192.168.1.1:5000/ctl",
                                "http://router.home/ctl", "http://192.168.1.1:5000/ctl\r\nX: y"}) {
        SCOPED_TRACE(control);
        Home home;
        home.lan.answerWith(kRouter, kLocation);
        home.lan.description(kLocation, {{"WANIPConnection", control}});
        EXPECT_FALSE(home.mapper.isAvailable());
        // A rejected control URL must leave nothing behind, or a later SOAP call could still be
        // sent to it.
        EXPECT_TRUE(home.mapper.controlURL().empty());
        EXPECT_EQ(home.lan.requests.size(), 1u);  // the description only
        EXPECT_TRUE(home.logged("UPnP: control URL skipped"));
    }
}

TEST(UPnPMapperTest, ReadsDescriptionsAndAnswersUpTo64KiB) {
    struct Row {
        const char* name;
        // The spaces come after the service and control URL, so the 10 MB page holds all that is
        // needed near its start and must still be refused. The smaller page has 61440 spaces,
        // which with its tags stays below the cap of 65536 bytes.
        std::size_t padding;
        bool available;
    } rows[] = {{"within the cap", 60 * 1024, true}, {"10 MB", 10 * 1024 * 1024, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        home.lan.answerWith(kRouter, kLocation);
        home.lan.router.controlUrl = kControl;
        home.lan.page(kLocation,
                      {200,
                       "<root><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
                       "</serviceType><controlURL>/ctl/IPConn</controlURL>" +
                           std::string(row.padding, ' ') + "</root>"});
        EXPECT_EQ(home.mapper.isAvailable(), row.available);
        ASSERT_FALSE(home.lan.requests.empty());
        // The cap goes out with the request itself, as a limit on the body, and is the same in
        // both rows.
        EXPECT_EQ(home.lan.requests[0].maxBodyBytes, 64 * 1024);
    }
}

}  // namespace
}  // namespace kova::upnp
