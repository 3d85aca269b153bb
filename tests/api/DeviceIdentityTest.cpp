// The device identity: which stored identifiers are kept, that a new one is made once
// and persisted, the random digits, and the version texts sent with every request.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/DeviceIdentity.h"
#include "kova/BuildSettings.h"

namespace kova {
namespace {

// regex_match tests the whole string, so an id passes only as M plus exactly 15 upper-case hex
// digits, 16 characters in all. This is stricter than the check on stored ids, which is why kept
// values are compared directly instead.
bool looksGenerated(const std::string& id) {
    return std::regex_match(id, std::regex("M[0-9A-F]{15}"));
}

struct StoredIdCase {
    const char* name;
    // nullopt leaves the key unset, which is a different case from a stored empty string. The type
    // is Json so that a case can also store a number.
    std::optional<Json> stored;
    bool kept;
};

class StoredDeviceId : public ::testing::TestWithParam<StoredIdCase> {};

TEST_P(StoredDeviceId, IsKeptOnlyWhenValid) {
    const auto& c = GetParam();
    MemoryUserDefaults defaults;
    // Seeded before the identity exists, so the value is already there whenever the identity reads
    // it.
    if (c.stored) defaults.set("kova_device_id", *c.stored);
    DeviceIdentity identity(defaults);

    const std::string id = identity.deviceId();
    if (c.kept) {
        EXPECT_EQ(id, c.stored->get<std::string>());
    } else {
        EXPECT_TRUE(looksGenerated(id)) << id;
    }
    // Holds in both branches: a rejected value is overwritten by the new id, even where the store
    // held the number 12345.
    EXPECT_EQ(defaults.string("kova_device_id"), id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredDeviceId,
    ::testing::Values(StoredIdCase{"Missing", std::nullopt, false},
                      StoredIdCase{"Empty", Json(""), false},
                      StoredIdCase{"FifteenCharacters", Json("M0123456789ABCD"), false},
                      StoredIdCase{"SeventeenCharacters", Json("M0123456789ABCDEF"), false},
                      StoredIdCase{"OtherFirstLetter", Json("X0123456789ABCDE"), false},
                      StoredIdCase{"LowerCaseFirstLetter", Json("m0123456789ABCDE"), false},
                      StoredIdCase{"NotAString", Json(12345), false},
                      StoredIdCase{"Valid", Json("M0123456789ABCDE"), true},
                      // Only length and first letter are checked, as older builds wrote.
                      StoredIdCase{"ValidWithOtherDigits", Json("Mzz-456789abcdef"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceId, IsMadeOnceAndSurvivesARestart) {
    MemoryUserDefaults defaults;
    std::string first;
    {
        DeviceIdentity identity(defaults);
        first = identity.deviceId();
        // Cached for the life of the process even if the stored value changes.
        defaults.set("kova_device_id", "M000000000000000");
        EXPECT_EQ(identity.deviceId(), first);
        // Undoes the planted value. Otherwise the second identity would read that one and the
        // comparison with the first id would fail.
        defaults.set("kova_device_id", first);
    }
    DeviceIdentity afterRestart(defaults);
    EXPECT_EQ(afterRestart.deviceId(), first);

    MemoryUserDefaults otherInstallation;
    // A separate store has nothing to reuse, so a new id is drawn. Two draws of 15 hex digits
    // agree by chance once in 16^15.
    EXPECT_NE(DeviceIdentity(otherInstallation).deviceId(), first);
}

TEST(GenerateHexString, GivesUpperCaseDigitsOfTheAskedLength) {
    for (std::size_t n : {0u, 1u, 15u, 64u}) {
        SCOPED_TRACE(n);
        const std::string s = DeviceIdentity::generateHexString(n);
        EXPECT_EQ(s.size(), n);
        EXPECT_TRUE(std::regex_match(s, std::regex("[0-9A-F]*"))) << s;
    }
    // Every digit turns up: a generator that drops the high bit or letters fails here.
    const std::string many = DeviceIdentity::generateHexString(4096);
    // With 4096 draws the chance of missing a given digit is (15/16)^4096, about 10^-115, so
    // randomness does not make this fail in practice.
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 16u);
}

TEST(Versions, FollowTheBuildAndTheRunningSystem) {
    struct Case {
        const char* shortVersion;
        const char* build;
        const char* expected;
    };
    // An empty build adds no trailing dot. An empty short version gives 1.0 and discards the
    // build, even when that is 310.
    for (const Case& c : {Case{"2.4.1", "310", "2.4.1.310"}, Case{"2.4.1", "", "2.4.1"},
                          Case{"", "", "1.0"}, Case{"", "310", "1.0"}}) {
        SCOPED_TRACE(std::string(c.shortVersion) + "/" + c.build);
        EXPECT_EQ(DeviceIdentity::appVersionFrom(c.shortVersion, c.build), c.expected);
    }
    EXPECT_EQ(DeviceIdentity::userAgentFor("2.4.1"), "KOVA-Linux/2.4.1");
    EXPECT_EQ(DeviceIdentity::appVersion(),
              std::string(build::kAppVersion) + "." + std::string(build::kBuildNumber));
    EXPECT_EQ(DeviceIdentity::userAgent(), "KOVA-Linux/" + DeviceIdentity::appVersion());
    // The pattern covers the whole text, so any suffix after the three kernel numbers has to be
    // cut off.
    EXPECT_TRUE(std::regex_match(DeviceIdentity::osVersion(), std::regex(R"(Linux \d+\.\d+\.\d+)")))
        << DeviceIdentity::osVersion();
}

TEST(DeviceInfoDict, HoldsTheThreeDeviceFields) {
    MemoryUserDefaults defaults;
    DeviceIdentity identity(defaults);
    // Called first on an empty store, so this call makes the id, and deviceId() below has to
    // return the same one.
    const Json info = identity.deviceInfoDict();
    EXPECT_EQ(info, (Json{{"device_id", identity.deviceId()},
                          {"app_version", DeviceIdentity::appVersion()},
                          {"os_version", DeviceIdentity::osVersion()}}));
}

}  // namespace
}  // namespace kova
