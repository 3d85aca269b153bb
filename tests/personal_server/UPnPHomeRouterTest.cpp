// The agent's router question on a virtual home network: a search whose answer is
// lost is made once more before the router counts as absent.
#include "personal_server/UPnPHomeRouter.h"

#include <gtest/gtest.h>

#include "tests/personal_server/VirtualLan.h"

namespace kova {
namespace {

using upnp::test::VirtualLan;

// kControl has to stay equal to the scheme, host and port of kLocation followed by the
// "/ctl/IPConn" path that withRouter() puts in the description.
constexpr const char* kRouter = "192.168.1.1";
constexpr const char* kLocation = "http://192.168.1.1:5000/rootDesc.xml";
constexpr const char* kControl = "http://192.168.1.1:5000/ctl/IPConn";

// Sockets of the home network, except that the first search's answers are lost.
class FirstSearchLost final : public upnp::DatagramSocketFactory {
  public:
    explicit FirstSearchLost(VirtualLan& lan, VirtualMainQueue& queue) : lan_(lan), queue_(queue) {}
    std::unique_ptr<upnp::DatagramSocket> open() override {
        // The post-increment hands the first caller 0 and so the Deaf socket; the second caller
        // sees 1 and gets a real socket of the virtual network.
        if (opened++ > 0) return lan_.open();
        return std::make_unique<Deaf>(queue_);
    }
    int opened = 0;

  private:
    class Deaf final : public upnp::DatagramSocket {
      public:
        explicit Deaf(VirtualMainQueue& queue) : queue_(queue) {}
        bool setReceiveTimeout(Duration timeout) override {
            timeout_ = timeout;
            return true;
        }
        // Success is reported although the datagram goes nowhere, so the search carries on to its
        // wait for answers.
        bool sendTo(std::string_view, const std::string&, std::uint16_t) override { return true; }
        std::optional<upnp::Datagram> receive(std::size_t) override {
            // The whole time-out passes on the virtual clock, so a lost answer costs as much time
            // as a silent network.
            queue_.advance(timeout_);
            return std::nullopt;
        }

      private:
        VirtualMainQueue& queue_;
        Duration timeout_{};
    };
    VirtualLan& lan_;
    VirtualMainQueue& queue_;
};

struct Home {
    VirtualMainQueue queue;
    VirtualLan lan{queue};
    // Holds references to lan and queue, hence its place after both: members are built in
    // declaration order.
    FirstSearchLost sockets{lan, queue};
    std::vector<std::string> log;
    upnp::UPnPMapperPorts ports() {
        upnp::UPnPMapperPorts p = lan.ports(&log);
        // Every port but the socket factory is taken over from the virtual network.
        return upnp::UPnPMapperPorts{sockets, p.http,          p.pauses,
                                     p.log,   p.searchAddress, p.searchPort};
    }
    void withRouter() {
        lan.answerWith(kRouter, kLocation);
        lan.description(kLocation, {{"WANIPConnection", "/ctl/IPConn"}});
        lan.router.controlUrl = kControl;
    }
};

TEST(UPnPHomeRouterTest, ALostSearchAnswerIsSearchedForOnceMore) {
    Home home;
    home.withRouter();
    UPnPHomeRouter router(home.ports());
    EXPECT_TRUE(router.isAvailable());
    EXPECT_EQ(home.sockets.opened, 2);
    EXPECT_EQ(router.externalIPAddress(), "203.0.113.7");
    EXPECT_TRUE(router.addUDPMapping(1984, "192.168.1.20", "KOVA personal server"));
    EXPECT_EQ(router.internalClientForUDPExternalPort(1984), "192.168.1.20");
}

TEST(UPnPHomeRouterTest, NoRouterAfterTwoSearches) {
    Home home;
    const auto started = home.queue.now();
    UPnPHomeRouter router(home.ports());
    EXPECT_FALSE(router.isAvailable());
    EXPECT_EQ(home.sockets.opened, 2);
    // Two silent searches of 2 s each make 4 s; the bound is a minimum, so a pause between them
    // would also pass.
    EXPECT_GE(home.queue.now() - started, secondsToDuration(4));
}

}  // namespace
}  // namespace kova
