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
        const auto accept = text.find("ip saddr @kova_lan_ok ip daddr @kova_private accept", at);
        const auto drop = text.find("ip saddr 10.8.0.0/24 ip daddr @kova_private drop", at);
        const auto rest = text.find("ip saddr 10.8.0.0/24 accept", at);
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
    EXPECT_EQ(nftAllowedSetText({}), "flush set ip kova_server kova_lan_ok\n");
    EXPECT_EQ(nftAllowedSetText({"10.8.0.6", "10.8.0.10"}),
              "flush set ip kova_server kova_lan_ok\n"
              "add element ip kova_server kova_lan_ok { 10.8.0.6, 10.8.0.10 }\n");
}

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
    for (const auto& [given, kept] : {std::pair{0, 0}, {1, 1}, {2, 2}, {7, 1}, {-1, 1}, {3, 1}}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(clampLanAccess(given), kept);
    }
    EXPECT_EQ(lanAccessFileText(kLanAll), "all\n");
    EXPECT_EQ(ownerFileText(""), "\n");
    EXPECT_EQ(commonNameFromClientFile("alice\n"), "alice");
    EXPECT_EQ(commonNameFromClientFile("alice\n\n"), "alice\n");
}

}  // namespace
}  // namespace kova::daemon
