// Entries to routes: literals as written, curated domains by label suffix, other names
// through the resolver with the family rules; line splitting and trimming.
#include <gtest/gtest.h>

#include <memory>

#include "split_tunnel/EntryResolution.h"
#include "split_tunnel/EntryText.h"
#include "split_tunnel/StringTable.h"
#include "tests/split_tunnel/SplitTunnelFakes.h"

namespace kova {
namespace {

using Cidrs = std::vector<std::string>;

// Takes the maps in the order in which a lookup prefers them: the bypass map first, then the only
// map.
CuratedSnapshot curatedMaps(const Json& bypass, const Json& only) {
    return CuratedSnapshot{std::make_shared<const CuratedIndex>(curatedIndexFromMap(bypass)),
                           std::make_shared<const CuratedIndex>(curatedIndexFromMap(only))};
}

// Scripts a name that merely ends in the letters of a curated domain. If "notexample.com" were
// matched by text and not by label, it would show the curated ranges in place of the scripted
// address.
class EntryResolutionTest : public ::testing::Test {
  protected:
    EntryResolutionTest() {
        resolver.script("notexample.com", AF_INET, Cidrs{"198.51.100.7"});
        resolver.script("notexample.com", AF_INET6, Cidrs{});
    }

    test::FakeAddressResolver resolver;
    // Keeps a reference to the resolver, which therefore has to be declared first.
    EntryResolver entries{resolver};
    // The repeated range and the number 7 must both vanish, leaving two ranges for example.com. In
    // the bypass map empty.test has numbers only, so it has no usable range there, while the only
    // map does have one.
    CuratedSnapshot curated =
        curatedMaps(Json{{"example.com", {"192.0.2.0/24", "192.0.2.0/24", 7, "203.0.113.0/24"}},
                         {"empty.test", Json::array({1, 2})}},
                    Json{{"empty.test", {"198.51.100.0/24"}}, {"only.test", {"203.0.113.9/32"}}});
};

// Covers the order of the choices: a literal is taken as written, then the curated maps are asked,
// then the resolver. A bare address gets the full prefix, /32 or /128. An unknown name gives an
// empty list and no error.
TEST_F(EntryResolutionTest, EntryTable) {
    struct Case {
        const char* entry;
        Cidrs cidrs;
    };
    const Case cases[] = {
        {"10.0.0.0/8", {"10.0.0.0/8"}},
        {"10.1.2.3", {"10.1.2.3/32"}},
        {"2001:db8::1", {"2001:db8::1/128"}},
        {"2001:db8::/32", {"2001:db8::/32"}},
        // A literal keeps its prefix verbatim, unchecked.
        {"10.1.2.3/99", {"10.1.2.3/99"}},
        // The suffix of a name is dropped; the name is matched as a whole.
        {"Example.com/24", {"192.0.2.0/24", "203.0.113.0/24"}},
        {"mail.example.com", {"192.0.2.0/24", "203.0.113.0/24"}},
        {"notexample.com", {"198.51.100.7/32"}},
        // A key whose ranges hold no string is passed over for the only map's key.
        {"www.empty.test", {"198.51.100.0/24"}},
        {"only.test", {"203.0.113.9/32"}},
        {"unknown.test", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(entries.cidrsForEntry(c.entry, curated), c.cidrs);
    }
}

// The text mixes line ends, from \r\n and a lone \r to the Unicode separators, with blanks that
// trimming has to remove. The address on the fourth line comes back later and must keep its first
// place. mail.example.com and example.com give the same two ranges, which appear once.
TEST_F(EntryResolutionTest, WholeTextKeepsFirstPositionsAndSkipsCommentsAndBlanks) {
    const std::string text =
        "# my sites\n"
        "\n"
        "   \t\n"
        "  10.1.2.3  \r\n"
        "mail.example.com\xE2\x80\xA8"  // line separator
        "\xC2\xA0"
        "example.com\xE3\x80\x80"  // no-break and ideographic spaces trimmed
        "\xC2\x85"                 // next line
        "   # indented comment\r"
        "10.1.2.3\xE2\x80\xA9"  // paragraph separator
        "notexample.com#not-a-comment\n"
        "notexample.com";
    // A '#' starts a comment only at the start of a trimmed line. In the middle it belongs to the
    // name, so the resolver is asked for the whole text, and .8 comes out ahead of .7.
    resolver.script("notexample.com#not-a-comment", AF_INET, Cidrs{"198.51.100.8"});
    EXPECT_EQ(entries.resolveEntriesToCIDRs(text, curated),
              (Cidrs{"10.1.2.3/32", "192.0.2.0/24", "203.0.113.0/24", "198.51.100.8/32",
                     "198.51.100.7/32"}));
}

TEST_F(EntryResolutionTest, NameLookupAsksIpv4ThenIpv6AndKeepsOrderWithoutMappedOrRepeats) {
    resolver.script("dual.test", AF_INET, Cidrs{"198.51.100.2", "198.51.100.1", "198.51.100.2"});
    resolver.script("dual.test", AF_INET6,
                    Cidrs{"2001:db8::5", "::ffff:198.51.100.9", "2001:DB8::5", "2001:db8::1"});
    EXPECT_EQ(entries.resolveName("dual.test"),
              (Cidrs{"198.51.100.2/32", "198.51.100.1/32", "2001:db8::5/128", "2001:db8::1/128"}));
    // Exactly one question per family, IPv4 first. The routes depend on this order, since IPv4
    // results come ahead of IPv6 ones.
    const auto calls = resolver.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("dual.test"), AF_INET));
    EXPECT_EQ(calls[1], std::make_pair(std::string("dual.test"), AF_INET6));
}

TEST_F(EntryResolutionTest, AFailedFamilyDoesNotStopTheOther) {
    // std::nullopt scripts a lookup that fails, whereas an empty list is an answer without
    // addresses. nothing.test has no script for either family and must give no routes.
    resolver.script("v6only.test", AF_INET, std::nullopt);
    resolver.script("v6only.test", AF_INET6, Cidrs{"2001:db8::9"});
    resolver.script("v4only.test", AF_INET, Cidrs{"192.0.2.9"});
    resolver.script("v4only.test", AF_INET6, std::nullopt);
    EXPECT_EQ(entries.resolveName("v6only.test"), Cidrs{"2001:db8::9/128"});
    EXPECT_EQ(entries.resolveName("v4only.test"), Cidrs{"192.0.2.9/32"});
    EXPECT_EQ(entries.resolveName("nothing.test"), Cidrs{});
}

TEST_F(EntryResolutionTest, CuratedLookupMatchesWholeLabelsOnlyAndPrefersTheBypassMap) {
    // example.com is in both maps with different ranges, so the result shows which map was used.
    // The key "net" shows that a single label can cover every name below it.
    auto maps =
        curatedMaps(Json{{"example.com", {"192.0.2.0/24"}}},
                    Json{{"example.com", {"203.0.113.0/24"}}, {"net", {"198.51.100.0/24"}}});
    struct Case {
        const char* host;
        std::optional<Cidrs> cidrs;
    };
    // A key must match whole labels at the end of the host. "notexample.com" fails at the label
    // border, "example.com.evil.test" has the key in the wrong place, and "com" is shorter than
    // the key.
    const Case cases[] = {
        {"example.com", Cidrs{"192.0.2.0/24"}},       {"MAIL.Example.COM", Cidrs{"192.0.2.0/24"}},
        {"a.b.c.example.com", Cidrs{"192.0.2.0/24"}}, {"notexample.com", std::nullopt},
        {"example.com.evil.test", std::nullopt},      {"com", std::nullopt},
        {"anything.net", Cidrs{"198.51.100.0/24"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The result is a pointer, null when no key matches. It is copied into an optional so that
        // "no match" and a list of ranges can be compared in one check.
        const auto* found = curatedCIDRsForHost(maps, c.host);
        EXPECT_EQ(found ? std::optional<Cidrs>(*found) : std::nullopt, c.cidrs);
    }
}

// A line far longer than any name: only suffixes as long as a key can match,
// and the match is the same as for a short host.
TEST_F(EntryResolutionTest, CuratedLookupOfAVeryLongDottedLine) {
    // m.example.com lies below example.com, and a host under both must get the "x" of the longer
    // key. The value also shows that a lookup hands out the stored text without reading it as an
    // address.
    auto maps = curatedMaps(Json{{"example.com", {"192.0.2.0/24"}}, {"m.example.com", {"x"}}},
                            Json{{"net", {"198.51.100.0/24"}}});
    // Grows to 131,072 characters, which is 65,536 labels of one letter, each with its dot.
    std::string labels;
    while (labels.size() < 128 * 1024) labels += "a.";
    struct Case {
        std::string host;
        std::optional<Cidrs> cidrs;
    };
    // The rows ending in "xexample.com" and the one with a long run of letters directly before
    // "example.com" have no dot where the key would begin, so they match nothing. The last row
    // differs from that one by a single dot and does match.
    const Case cases[] = {
        {labels + "example.com", Cidrs{"192.0.2.0/24"}},
        {labels + "m.example.com", Cidrs{"x"}},
        {labels + "xexample.com", std::nullopt},
        {labels + "any.net", Cidrs{"198.51.100.0/24"}},
        {labels + "a", std::nullopt},
        {std::string(128 * 1024, 'a') + "example.com", std::nullopt},  // no dot at all
        {std::string(128 * 1024, 'a') + ".example.com", Cidrs{"192.0.2.0/24"}},
    };
    for (const auto& c : cases) {
        // Only the last 20 characters go into the trace, so a failure does not print the whole
        // line. Each host here is longer than that.
        SCOPED_TRACE(c.host.substr(c.host.size() - 20));
        const auto* found = curatedCIDRsForHost(maps, c.host);
        EXPECT_EQ(found ? std::optional<Cidrs>(*found) : std::nullopt, c.cidrs);
    }
}

// A NUL inside an entry: nothing after it may ride along into a route, and the
// part before it is not taken for the entry.
TEST_F(EntryResolutionTest, AnEntryWithANulGivesNoRoute) {
    using namespace std::string_literals;
    // Scripted so that an entry cut at its NUL would show: "name.test" would then resolve and give
    // a route.
    resolver.script("name.test"s, AF_INET, Cidrs{"198.51.100.8"});
    // The s suffix keeps the whole literal, where a plain C string would end at the NUL. The
    // entries put it after an address, after a prefix, in front of an address, between two names
    // that would each give routes, and at the very end.
    for (const std::string& entry :
         {"10.0.0.1\0junk"s, "10.0.0.0/8\0junk"s, "2001:db8::1\0x"s, "\0"s + "10.0.0.1",
          "name.test\0.example.com"s, "example.com\0"s}) {
        SCOPED_TRACE(::testing::PrintToString(entry));
        EXPECT_EQ(entries.cidrsForEntry(entry, curated), Cidrs{});
        // Only the spoiled line is dropped; the entry on the next line still gives its route.
        EXPECT_EQ(entries.resolveEntriesToCIDRs(entry + "\n10.9.9.9", curated),
                  Cidrs{"10.9.9.9/32"});
        EXPECT_FALSE(isLiteralIPHost(entry));
    }
    // Such entries have to be turned away before any name lookup, not merely come back without an
    // address.
    EXPECT_TRUE(resolver.calls().empty());
}

// The filter applies to hosts written as addresses and to those the resolver returns. Scheme,
// port, path and IPv6 brackets are taken off, and an empty base adds nothing. The routes follow
// the order of the bases, and api.kova.test, listed twice, appears once.
TEST_F(EntryResolutionTest, BackendHostsLeaveOutLoopbackAndLinkLocal) {
    resolver.script("api.kova.test", AF_INET, Cidrs{"198.51.100.10", "127.0.0.2", "169.254.1.1"});
    resolver.script("api.kova.test", AF_INET6, Cidrs{"FE80::1", "::1", "2001:db8::10"});
    const std::vector<std::string> bases = {
        "http://127.0.0.1:8765", "https://api.kova.test/x", "http://[fe80::2]:80",  "",
        "https://192.0.2.44",    "http://[2001:db8::44]",   "https://api.kova.test"};
    EXPECT_EQ(entries.infraIncludeCIDRs(bases, curated),
              (Cidrs{"198.51.100.10/32", "2001:db8::10/128", "192.0.2.44/32", "2001:db8::44/128"}));
}

TEST(UnroutableInfraCidr, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1/32", true}, {"::1/128", true},          {"169.254.3.4/32", true},
        {"FE80::1/128", true},  {"fe80:1::/64", true},      {"10.0.0.1/32", false},
        {"::12/128", false},    {"2001:db8::1/128", false}, {"1.127.0.0/32", false},
    };
    for (const auto& [cidr, unroutable] : cases) {
        SCOPED_TRACE(cidr);
        EXPECT_EQ(isUnroutableInfraCIDR(cidr), unroutable);
    }
}

TEST(EntryText, HostsAndLiterals) {
    // Trims first, then cuts at the slash and lowers the case.
    EXPECT_EQ(hostFromEntryLine("  Example.COM/24 "), "example.com");
    EXPECT_EQ(hostFromEntryLine("\t# comment"), std::nullopt);
    // Nothing is left before the slash, so there is no host, rather than an empty one.
    EXPECT_EQ(hostFromEntryLine("/24"), std::nullopt);
    EXPECT_EQ(hostFromEntryLine("\xE2\x80\x83"), std::nullopt);  // em space only
    // Lower case has to work beyond ASCII, or this name would not match its own other spelling.
    EXPECT_EQ(hostFromEntryLine("БАНК.рф"), "банк.рф");
    // "a.test" and "A.test/8" become the same host and count once. Addresses are kept as hosts
    // here, also without their prefix.
    EXPECT_EQ(hostsInText("a.test\nA.test/8\r\n# b.test\n10.0.0.0/8\n"),
              (std::unordered_set<std::string>{"a.test", "10.0.0.0"}));
    for (const char* literal : {"10.1.2.3", "2001:db8::1", "::", "::ffff:1.2.3.4"}) {
        EXPECT_TRUE(isLiteralIPHost(literal)) << literal;
    }
    // A prefix or a zone such as "%eth0" makes the text no literal, so a caller has to cut the
    // prefix off before asking.
    for (const char* name :
         {"", "example.com", "10.1.2", "10.1.2.3.4", "2001:db8::g", "fe80::1%eth0", "1.2.3.4/32"}) {
        EXPECT_FALSE(isLiteralIPHost(name)) << name;
    }
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// The tables grow while they fill: every text must still be found afterwards.
TEST(StringTables, ManyTextsKeepFirstOrderAndLookupsAfterGrowth) {
    OrderedTextSet set;
    Json map = Json::object();
    // The second round adds the same 5000 texts again. They must be recognised after the table has
    // grown, or the count below would be 10,000.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5000; ++i) set.add("10." + std::to_string(i) + ".0.0/16");
    }
    const auto texts = set.take();
    // Has to hold before the loop below indexes `texts` up to 4999.
    ASSERT_EQ(texts.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        // Position i must hold the i-th text added. The texts only look like ranges, as
        // "10.4999.0.0/16" shows; the set treats them as plain text.
        ASSERT_EQ(texts[i], "10." + std::to_string(i) + ".0.0/16");
        map["d" + std::to_string(i) + ".test"] = Json::array({texts[i]});
    }
    const CuratedIndex index(map);
    EXPECT_EQ(index.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        // Each key must lead to its own range, so a lookup that landed on a neighbour in the table
        // would fail here.
        const auto* found = index.find("d" + std::to_string(i) + ".test");
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->front(), texts[i]);
    }
    // The first name past the last key, and the empty text: both must end in null, also in a table
    // this full.
    EXPECT_EQ(index.find("d5000.test"), nullptr);
    EXPECT_EQ(index.find(""), nullptr);
}

}  // namespace
}  // namespace kova
