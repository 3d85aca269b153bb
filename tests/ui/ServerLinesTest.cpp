// The window's text rules that need no widget: traffic figures, address shortening,
// the "remote" endpoint of a configuration.
#include <gtest/gtest.h>

#include "tests/support/ServerRecords.h"
#include "ui/ServerDisplayLines.h"
#include "ui/TrafficFormat.h"

namespace kova {
namespace {

// Checks text functions against tables of inputs and expected results: byte counts as padded
// figures, long addresses in a short form, and the endpoint named in a configuration. SCOPED_TRACE
// adds the input to a failure, so a bad row can be told from its neighbours.
TEST(TrafficFormatTest, UnitsAndPadding) {
    // The number is padded to five characters and the unit to two, hence the space after B. The
    // unit is chosen before rounding: 1048575 / 1024 is 1023.999, shown as 1024.0KB and not 1.0MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "  0.0B "},
        {1023, "1023.0B "},
        {1024, "  1.0KB"},
        {1048575, "1024.0KB"},
        {5242880, "  5.0MB"},
        {1073741824ULL, "  1.0GB"},
        {1610612736ULL * 1024, "1536.0GB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(formatTrafficBytes(bytes), text);
    }
    EXPECT_EQ(trafficLine(1024, 1023), "↓  1.0KB  ↑1023.0B ");
}

TEST(ServerLinesTest, ShortenAddress) {
    // Twenty characters stay whole; from 21 on, an address with colons keeps its first and last
    // parts. One ending in a colon has an empty last part, which gives "2001:…:".
    const std::pair<const char*, const char*> cases[] = {
        {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "2001:…:7334"},
        {"10.0.0.1", "10.0.0.1"},
        {"fe80::1", "fe80::1"},
        {"vpn-endpoint.example.org.long", "vpn-endpoint.example.org.long"},
        {"2001:db8:0:0:0:0:0:abcd::", "2001:…:"},
        // Lengths are counted in characters: 15 characters in 23 bytes stay whole.
        {"ä:ö:ü:ä:ö:ü:ä:ö", "ä:ö:ü:ä:ö:ü:ä:ö"},
        {"sérvér:ñame:ünïcode:x", "sérvér:…:x"},
        {"двадцать:символов:аб", "двадцать:символов:аб"},
        {"двадцать:символов:абв", "двадцать:…:абв"},
    };
    for (const auto& [address, shown] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(shortenAddress(address), shown);
    }
}

TEST(ServerLinesTest, ConnectionLinePrefersHostThenHost6) {
    EXPECT_EQ(connectionLineForServer(test::record({{"id", 1}, {"host", "10.0.0.1"}})),
              "Server: 10.0.0.1");
    EXPECT_EQ(connectionLineForServer(
                  test::record({{"id", 1}, {"host6", "2001:0db8:85a3:0000:0000:8a2e:0370:7334"}})),
              "Server: 2001:…:7334");
}

TEST(ServerLinesTest, ConfigEndpointTakesTheFirstRemoteLine) {
    EXPECT_EQ(configEndpoint("client\nremote vpn.example.org 1194 udp\nremote b 2\n"),
              "vpn.example.org:1194");
    EXPECT_EQ(configEndpoint("client\n# remote a 1\n"), "Unknown");
}

}  // namespace
}  // namespace kova
