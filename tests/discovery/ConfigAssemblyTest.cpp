#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/ConfigAssembly.h"
#include "tests/support/ServerRecords.h"

using kova::Json;

namespace {

// None of the key items ends in a line break; the assembly has to supply the one before each
// closing tag.
const Json kIdentity = {
    {"template", "client\ndev tun\n"}, {"ca", "ID-CA"}, {"cert", "ID-CERT"}, {"key", "ID-KEY"},
    {"tls_crypt", "ID-TLS"},
};

const std::string kIdentityKeys =
    "<ca>\nID-CA\n</ca>\n<cert>\nID-CERT\n</cert>\n<key>\nID-KEY\n</key>\n"
    "<tls-crypt>\nID-TLS\n</tls-crypt>\n";

// The name also becomes the last part of the test's name, so it must be unique and consist of
// letters, digits and underscores.
struct AssemblyCase {
    const char* name;
    Json server;
    std::string expected;
};

class AssembledText : public ::testing::TestWithParam<AssemblyCase> {};

// The assembly returns an optional, so a record that is wrongly turned down fails the comparison
// as well.
TEST_P(AssembledText, MatchesTheWholeExpectedText) {
    EXPECT_EQ(kova::assembleConfigForServer(kova::test::record(GetParam().server), kIdentity),
              GetParam().expected);
}

const AssemblyCase kCases[] = {
    {"TwoProtocolsWithHost6SecretAndBallast",
     {{"host", "203.0.113.5"},
      {"host6", "2001:db8::5"},
      {"port", 443},
      {"proto", {"udp", "udp6"}},
      {"secret", 7},
      {"ballast", 12}},
     "client\ndev tun\n"
     "\n"
     "obfuscate 7 12\n"
     "\n"
     "<connection>\n"
     "proto udp\n"
     "remote 203.0.113.5 443\n"
     "resolv-retry 3\n"
     "</connection>\n"
     "\n"
     "\n"
     "<connection>\n"
     "proto udp6\n"
     "remote 2001:db8::5 443\n"
     "resolv-retry 3\n"
     "</connection>\n"
     "\n" +
         kIdentityKeys},
    {"SecretWithZeroBallastWritesTheSecretAlone",
     {{"host", "h.example"}, {"port", 443}, {"proto", {"udp"}}, {"secret", 7}, {"ballast", 0}},
     "client\ndev tun\n\nobfuscate 7\n\n<connection>\nproto udp\nremote h.example 443\n"
     "resolv-retry 3\n</connection>\n\n" +
         kIdentityKeys},
    {"NegativeBallastIsWrittenToo",
     {{"host", "h.example"}, {"port", 443}, {"proto", {"udp"}}, {"secret", 7}, {"ballast", -3}},
     "client\ndev tun\n\nobfuscate 7 -3\n\n<connection>\nproto udp\nremote h.example 443\n"
     "resolv-retry 3\n</connection>\n\n" +
         kIdentityKeys},
    {"NoProtoMeansUdpThenUdp6AndWithoutHost6BothUseHost",
     {{"host", "h.example"}, {"port", 443}, {"secret", 0}, {"ballast", 5}},
     "client\ndev tun\n\n\n<connection>\nproto udp\nremote h.example 443\nresolv-retry 3\n"
     "</connection>\n\n\n<connection>\nproto udp6\nremote h.example 443\nresolv-retry 3\n"
     "</connection>\n\n" +
         kIdentityKeys},
    {"NoPortMeans1984InEveryRemoteLine",
     {{"host", "h.example"}, {"host6", "2001:db8::6"}, {"proto", {"udp6", "tcp"}}},
     "client\ndev tun\n\n\n<connection>\nproto udp6\nremote 2001:db8::6 1984\nresolv-retry 3\n"
     "</connection>\n\n\n<connection>\nproto tcp\nremote h.example 1984\nresolv-retry 3\n"
     "</connection>\n\n" +
         kIdentityKeys},
    {"ServerPkiWithOnlyCaOverridesCaAlone",
     {{"host", "h.example"}, {"port", 1}, {"proto", {"udp"}}, {"pki", {{"ca", "SERVER-CA"}}}},
     "client\ndev tun\n\n\n<connection>\nproto udp\nremote h.example 1\nresolv-retry 3\n"
     "</connection>\n\n<ca>\nSERVER-CA\n</ca>\n<cert>\nID-CERT\n</cert>\n<key>\nID-KEY\n"
     "</key>\n<tls-crypt>\nID-TLS\n</tls-crypt>\n"},
    {"ProtocolWithALineBreakIsLeftOut",
     {{"host", "h.example"}, {"port", 1}, {"proto", {"udp", "udp\nplugin x"}}},
     "client\ndev tun\n\n\n<connection>\nproto udp\nremote h.example 1\nresolv-retry 3\n"
     "</connection>\n\n" +
         kIdentityKeys},
    {"PortAndSecretAsTextAreTheirNumbers",
     {{"host", "h"}, {"port", " 443"}, {"proto", "udp"}, {"secret", "7"}, {"ballast", "-2"}},
     "client\ndev tun\n\nobfuscate 7 -2\n\n<connection>\nproto udp\nremote h 443\n"
     "resolv-retry 3\n</connection>\n\n" +
         kIdentityKeys},
    {"Host6AloneServesProtocolsEndingIn6",
     {{"host6", "2001:db8::9"}, {"port", 2}, {"proto", {"udp6"}}},
     "client\ndev tun\n\n\n<connection>\nproto udp6\nremote 2001:db8::9 2\nresolv-retry 3\n"
     "</connection>\n\n" +
         kIdentityKeys},
};

INSTANTIATE_TEST_SUITE_P(Records, AssembledText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigAssembly, SecretThatIsZeroNegativeNullTextZeroOrBeyond32BitsGivesNoObfuscationLine) {
    // 4294967303 is 2^32 + 7: cut down to 32 bits it would turn into a plausible 7. "7x" likewise
    // must not pass as the number it begins with.
    const Json secrets[] = {0, -4, nullptr, "0", false, "7x", 4294967303LL, Json::array({7})};
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.dump());
        // The ballast is set in every case, which shows that it cannot bring in the line without a
        // usable secret.
        Json server = {{"host", "h"}, {"proto", {"udp"}}, {"secret", secret}, {"ballast", 9}};
        auto text = kova::assembleConfigForServer(kova::test::record(server), kIdentity);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->find("obfuscate"), std::string::npos);
    }
}

// Without an address for every connection block the text would carry "remote  <port>"
// lines; such a record is not assembled at all.
TEST(ConfigAssembly, RecordWithoutAnAddressToDialIsNotAssembled) {
    const Json servers[] = {
        Json{{"port", 443}},
        Json{{"host", ""}, {"port", 443}},
        Json{{"host", "h.example\nup /bin/sh"}, {"port", 1}},
        Json{{"host", "two words"}},
        Json{{"host", 7}},
        Json{{"host6", "2001:db8::1"}},  // "udp" needs the IPv4 host
        Json{{"host", "h"}, {"proto", Json::array()}},
        Json{{"host", "h"}, {"proto", {"bad proto"}}},
    };
    // No result at all is expected, not a text with the bad part left out. A bad protocol beside a
    // good one is merely skipped, as in the table above; here nothing usable remains.
    for (const auto& server : servers) {
        SCOPED_TRACE(server.dump());
        EXPECT_EQ(kova::assembleConfigForServer(kova::test::record(server), kIdentity),
                  std::nullopt);
    }
    // An imported record carries its own text and needs no address.
    EXPECT_EQ(
        kova::configTextForServer(kova::test::record({{"profile", "remote x 1\n"}}), kIdentity),
        "remote x 1\n");
}

TEST(ConfigAssembly, TemplateWithoutLineEndAndMissingKeyMaterial) {
    // The missing line break after "client" is added, and key items that are absent leave their
    // blocks in place but empty.
    Json identity = {{"template", "client"}};
    Json server = {{"host", "h"}, {"port", 2}, {"proto", {"udp"}}};
    EXPECT_EQ(kova::assembleConfigForServer(kova::test::record(server), identity),
              "client\n\n<connection>\nproto udp\nremote h 2\nresolv-retry 3\n</connection>\n\n"
              "<ca>\n\n</ca>\n<cert>\n\n</cert>\n<key>\n\n</key>\n<tls-crypt>\n\n</tls-crypt>\n");
}

// Key material that closes its block and opens another would put directives of its
// own choosing outside any block; such an item counts as missing.
TEST(ConfigAssembly, KeyMaterialThatBreaksOutOfItsBlockIsLeftOut) {
    // Closes the ca block early, places two directives outside it and opens a new block, so that
    // the final closing tag would still match.
    const std::string injected = "X\n</ca>\nscript-security 2\nup /tmp/x.sh\n<ca>\nY";
    const Json server = {{"host", "h"}, {"port", 2}, {"proto", {"udp"}}};
    struct Row {
        const char* name;
        Json server;
        Json identity;
        const char* expectedCa;
    };
    Json fromServer = server;
    fromServer["pki"] = {{"ca", injected}};
    Json nulInServer = server;
    // The explicit length keeps the NUL and the B; without it the string would end after "A" and
    // be an ordinary value.
    nulInServer["pki"] = {{"ca", std::string("A\0B", 3)}};
    Json fromIdentity = kIdentity;
    fromIdentity["ca"] = injected;
    // A rejected server item falls back to the identity's, giving ID-CA. A rejected identity item
    // has nothing behind it, so its block is empty.
    const Row rows[] = {
        {"server item: the identity's is used", fromServer, kIdentity, "ID-CA"},
        {"server item with a NUL", nulInServer, kIdentity, "ID-CA"},
        {"identity item: the block stays empty", server, fromIdentity, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto text =
            kova::assembleConfigForServer(kova::test::record(row.server), row.identity);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->find("script-security"), std::string::npos) << *text;
        EXPECT_EQ(text->find("up /tmp"), std::string::npos) << *text;
        // Looks for the block together with its tags, so the value must fill it exactly.
        EXPECT_NE(text->find(std::string("<ca>\n") + row.expectedCa + "\n</ca>\n"),
                  std::string::npos)
            << *text;
    }
}

TEST(ConfigAssembly, MetadataLinesFollowTheTextAfterOneEmptyLine) {
    kova::ClientMetadata metadata{"1.0.0.42", "Linux_6.1.0", "M0123456789ABCDE"};
    EXPECT_EQ(kova::configWithKOVAMetadata("client\n", metadata),
              "client\n"
              "\n"
              "setenv PUSH_PEER_INFO\n"
              "setenv UV_KOVA_OS_TYPE linux\n"
              "setenv UV_KOVA_APP_VERSION 1.0.0.42\n"
              "setenv UV_KOVA_OS_VERSION Linux_6.1.0\n"
              "setenv UV_KOVA_DEVICE_ID M0123456789ABCDE\n");
}

TEST(ConfigAssembly, ImportedRecordUsesItsOwnProfileAndStillGetsMetadata) {
    Json imported = {{"profile", "remote 198.51.100.1 1194\n"},
                     {"imported", true},
                     {"host", "198.51.100.1"},
                     {"port", 1194},
                     {"proto", {"udp"}},
                     {"secret", 9}};
    kova::ClientMetadata metadata{"1.0.0.1", "Linux_6.1.0", "MDEVICE"};
    EXPECT_EQ(kova::configWithKOVAMetadata(
                  *kova::configTextForServer(kova::test::record(imported), kIdentity), metadata),
              "remote 198.51.100.1 1194\n"
              "\n"
              "setenv PUSH_PEER_INFO\n"
              "setenv UV_KOVA_OS_TYPE linux\n"
              "setenv UV_KOVA_APP_VERSION 1.0.0.1\n"
              "setenv UV_KOVA_OS_VERSION Linux_6.1.0\n"
              "setenv UV_KOVA_DEVICE_ID MDEVICE\n");
}

TEST(ConfigAssembly, ThisBuildsMetadataHasVersionBuildAndKernelRelease) {
    auto metadata = kova::clientMetadataForThisBuild("M1");
    EXPECT_EQ(metadata.deviceId, "M1");
    EXPECT_TRUE(metadata.osVersion.starts_with("Linux_")) << metadata.osVersion;
    // Two dots mean a kernel release of three parts, such as 6.1.0, with nothing dotted after it.
    EXPECT_EQ(std::count(metadata.osVersion.begin(), metadata.osVersion.end(), '.'), 2);
    EXPECT_EQ(std::count(metadata.appVersion.begin(), metadata.appVersion.end(), '.'), 3)
        << metadata.appVersion;  // "1.0.0" and the build number
}

}  // namespace
