/*
 * Checks the text handed to nft and conntrack, and the rules that decide which VPN clients may
 * reach private addresses. The functions under test turn values into strings or verdicts, so no
 * firewall is touched. Names and addresses are vetted before they enter nft text, a set of allowed
 * clients feeds the accept rule, and connections of denied clients become kill lines. The last
 * test covers the access modes and the small files that carry mode, owner and client name.
 */
#include <gtest/gtest.h>

#include "daemon/LanAccess.h"
#include "daemon/NatRules.h"

namespace kova::daemon {
namespace {

TEST(NatRules, RulesetMasqueradesOutOfTheDefaultInterfaceAndGuardsPrivateRanges) {
    const std::string text = nftRulesetText("en1");
    // The earlier copy of the table is replaced in the same transaction.
    EXPECT_LT(text.find("add table ip kova_server\ndelete table ip kova_server\n"),
              text.find("table ip kova_server {"));
    EXPECT_NE(text.find("oifname \"en1\" ip saddr 10.8.0.0/24 masquerade"), std::string::npos);
    EXPECT_NE(text.find("elements = { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
                        "169.254.0.0/16, 100.64.0.0/10, 224.0.0.0/4 }"),
              std::string::npos);
    // Allowed before dropped, in both the forwarding and the host's own input path.
    for (const std::string chain : {"chain forward {", "chain input {"}) {
        SCOPED_TRACE(chain);
        const auto at = text.find(chain);
        ASSERT_NE(at, std::string::npos);
        // Each search starts at the chain's header, so the second pass cannot be satisfied by
        // rules of the forward chain.
        const auto accept = text.find("ip saddr @kova_lan_ok ip daddr @kova_private accept", at);
        const auto drop = text.find("ip saddr 10.8.0.0/24 ip daddr @kova_private drop", at);
        const auto rest = text.find("ip saddr 10.8.0.0/24 accept", at);
        // These comparisons also catch a missing rule: find() then gives npos, the largest value,
        // which is less than nothing. The closing brace keeps the last rule inside this chain.
        EXPECT_LT(accept, drop);
        EXPECT_LT(drop, rest);
        EXPECT_LT(rest, text.find('}', at));
    }
}

TEST(NatRules, OnlyPlainNamesAndSubnetAddressesMayEnterNftText) {
    const struct {
        const char* text;
        bool interfaceName;
        bool clientAddress;
    } cases[] = {
        {"eth0", true, false},
        {"wlp2s0.100", true, false},
        {"", false, false},
        {"a234567890123456", false, false},  // 16 characters: longer than the kernel allows
        {"eth0\" accept", false, false},
        {"eth0;", false, false},
        {"10.8.0.6", true, true},
        {"10.8.0.255", true, true},
        {"10.8.0.256", true, false},
        {"10.8.0.06", true, false},
        {"10.8.1.6", true, false},
        {"10.8.0.6 }; flush ruleset; {", false, false},
        {"10.8.0.0/24", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isInterfaceName(c.text), c.interfaceName);
        EXPECT_EQ(isVpnClientAddress(c.text), c.clientAddress);
    }
}

TEST(NatRules, AllowedSetIsRefilledInOneTransaction) {
    // With no clients only the flush is written; an add with an empty element list is left out.
    EXPECT_EQ(nftAllowedSetText({}), "flush set ip kova_server kova_lan_ok\n");
    EXPECT_EQ(nftAllowedSetText({"10.8.0.6", "10.8.0.10"}),
              "flush set ip kova_server kova_lan_ok\n"
              "add element ip kova_server kova_lan_ok { 10.8.0.6, 10.8.0.10 }\n");
}

TEST(NatRules, KillsOnlyTheDeniedPairsTheListingShows) {
    const struct {
        const char* name;
        std::string line;
        std::string kills;  // for the denied 10.8.0.6
    } cases[] = {
        {"lan",
         "udp 17 29 src=10.8.0.6 dst=192.168.1.5 sport=1 dport=2 src=192.168.1.5 dst=10.8.0.6",
         "-D -s 10.8.0.6 -d 192.168.0.0/16\n"},
        {"public", "udp 17 29 src=10.8.0.6 dst=203.0.113.9 sport=1 dport=2", ""},
        {"end of 172.16/12", "tcp 6 9 ESTABLISHED src=10.8.0.6 dst=172.31.255.255 sport=1",
         "-D -s 10.8.0.6 -d 172.16.0.0/12\n"},
        {"past 172.16/12", "tcp 6 9 ESTABLISHED src=10.8.0.6 dst=172.32.0.1 sport=1", ""},
        {"shared space", "udp 17 9 src=10.8.0.6 dst=100.127.0.1",
         "-D -s 10.8.0.6 -d 100.64.0.0/10\n"},
        {"past shared space", "udp 17 9 src=10.8.0.6 dst=100.128.0.1", ""},
        {"multicast", "udp 17 9 src=10.8.0.6 dst=239.255.255.250",
         "-D -s 10.8.0.6 -d 224.0.0.0/4\n"},
        {"link local", "udp 17 9 src=10.8.0.6 dst=169.254.1.1",
         "-D -s 10.8.0.6 -d 169.254.0.0/16\n"},
        {"another client", "udp 17 9 src=10.8.0.60 dst=10.1.1.1", ""},
        {"only the reply side", "udp 17 9 src=203.0.113.9 dst=10.8.0.9 src=10.8.0.6 dst=10.1.1.1",
         ""},
        {"a field inside another", "udp 17 9 xsrc=10.8.0.6 src=10.8.0.7 dst=10.1.1.1", ""},
        {"no destination", "udp 17 9 src=10.8.0.6", ""},
        {"summary", "conntrack v1.4.7 (conntrack-tools): 1 flow entries have been shown.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(conntrackKillBatch(c.line, {"10.8.0.6"}), c.kills);
    }
    // One line per pair however many connections, in the order of the clients and ranges.
    EXPECT_EQ(conntrackKillBatch("udp src=10.8.0.7 dst=192.168.0.1\n"
                                 "udp src=10.8.0.6 dst=192.168.0.2\n"
                                 "udp src=10.8.0.6 dst=10.0.0.1\n"
                                 "tcp src=10.8.0.6 dst=192.168.0.3\n",
                                 {"10.8.0.7", "10.8.0.6"}),
              "-D -s 10.8.0.7 -d 192.168.0.0/16\n"
              "-D -s 10.8.0.6 -d 10.0.0.0/8\n"
              "-D -s 10.8.0.6 -d 192.168.0.0/16\n");
}

// Owner names are compared exactly, including case and trailing spaces.
TEST(LanAccess, RuleAndModeRange) {
    const struct {
        int mode;
        const char* owner;
        std::optional<std::string> cn;
        bool allowed;
    } cases[] = {
        {kLanAll, "", std::nullopt, true},
        {kLanAll, "alice", "bob", true},
        {kLanOwner, "alice", "alice", true},
        {kLanOwner, "alice", "Alice", false},
        {kLanOwner, "alice", "alice ", false},
        {kLanOwner, "alice", std::nullopt, false},
        {kLanOwner, "", "", false},  // no owner: nobody, not even an empty name
        {kLanNone, "alice", "alice", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.owner + " / " + c.cn.value_or("(none)"));
        EXPECT_EQ(clientAllowed(c.mode, c.owner, c.cn), c.allowed);
    }
    // A mode outside 0 to 2 becomes 1, not the nearest bound: 3 does not turn into 2, nor -1 into
    // 0.
    for (const auto& [given, kept] : {std::pair{0, 0}, {1, 1}, {2, 2}, {7, 1}, {-1, 1}, {3, 1}}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(clampLanAccess(given), kept);
    }
    EXPECT_EQ(lanAccessFileText(kLanAll), "all\n");
    EXPECT_EQ(ownerFileText(""), "\n");
    EXPECT_EQ(commonNameFromClientFile("alice\n"), "alice");
    // Only one trailing newline is taken off. A name that itself ends in a newline keeps it and so
    // cannot pass for the owner "alice".
    EXPECT_EQ(commonNameFromClientFile("alice\n\n"), "alice\n");
}

}  // namespace
}  // namespace kova::daemon
