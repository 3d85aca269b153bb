#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/ConfigAssembly.h"

using kova::Json;

namespace {

const Json kIdentity = {
    {"template", "client\ndev tun\n"}, {"ca", "ID-CA"}, {"cert", "ID-CERT"}, {"key", "ID-KEY"},
    {"tls_crypt", "ID-TLS"},
};

const std::string kIdentityKeys =
    "<ca>\nID-CA\n</ca>\n<cert>\nID-CERT\n</cert>\n<key>\nID-KEY\n</key>\n"
    "<tls-crypt>\nID-TLS\n</tls-crypt>\n";

struct AssemblyCase {
    const char* name;
    Json server;
    std::string expected;
};

class AssembledText : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(AssembledText, MatchesTheWholeExpectedText) {
    EXPECT_EQ(kova::assembleConfigForServer(GetParam().server, kIdentity), GetParam().expected);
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
    {"HostWithALineBreakIsNotWritten",
     {{"host", "h.example\nup /bin/sh"}, {"port", 1}, {"proto", {"udp", "udp\nplugin x"}}},
     "client\ndev tun\n\n\n<connection>\nproto udp\nremote  1\nresolv-retry 3\n"
     "</connection>\n\n" +
         kIdentityKeys},
};

INSTANTIATE_TEST_SUITE_P(Records, AssembledText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigAssembly, SecretThatIsZeroNegativeNullOrTextZeroGivesNoObfuscationLine) {
    const Json secrets[] = {0, -4, nullptr, "0", false};
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.dump());
        Json server = {{"host", "h"}, {"proto", {"udp"}}, {"secret", secret}, {"ballast", 9}};
        EXPECT_EQ(kova::assembleConfigForServer(server, kIdentity).find("obfuscate"),
                  std::string::npos);
    }
}

TEST(ConfigAssembly, TemplateWithoutLineEndAndMissingKeyMaterial) {
    Json identity = {{"template", "client"}};
    Json server = {{"host", "h"}, {"port", 2}, {"proto", {"udp"}}};
    EXPECT_EQ(kova::assembleConfigForServer(server, identity),
              "client\n\n<connection>\nproto udp\nremote h 2\nresolv-retry 3\n</connection>\n\n"
              "<ca>\n\n</ca>\n<cert>\n\n</cert>\n<key>\n\n</key>\n<tls-crypt>\n\n</tls-crypt>\n");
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
    EXPECT_EQ(
        kova::configWithKOVAMetadata(kova::configTextForServer(imported, kIdentity), metadata),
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
    EXPECT_EQ(std::count(metadata.osVersion.begin(), metadata.osVersion.end(), '.'), 2);
    EXPECT_EQ(std::count(metadata.appVersion.begin(), metadata.appVersion.end(), '.'), 3)
        << metadata.appVersion;  // "1.0.0" and the build number
}

}  // namespace
