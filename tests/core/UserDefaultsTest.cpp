#include <gtest/gtest.h>

#include <limits>

#include "core/Files.h"
#include "core/JsonFileUserDefaults.h"
#include "tests/support/TempDir.h"

using kova::Json;
using kova::JsonFileUserDefaults;
using kova::test::TempDir;

TEST(JsonFileUserDefaults, ValuesPersistAcrossInstancesAndDefaultsAnswerWhenUnset) {
    TempDir dir;
    const auto path = dir.file("cfg/kova/preferences.json");
    {
        JsonFileUserDefaults d(path);
        d.registerDefaults({{"AutoConnect", false}, {"kovaUIMode", 0}});
        EXPECT_FALSE(d.boolValue("AutoConnect", true));
        d.set("AutoConnect", true);
        d.set("kova_device_id", "M0123456789ABCDE");
    }
    JsonFileUserDefaults d(path);
    EXPECT_TRUE(d.boolValue("AutoConnect"));
    EXPECT_EQ(d.string("kova_device_id"), "M0123456789ABCDE");
    EXPECT_EQ(d.integer("kovaUIMode", 5), 5);  // defaults are not stored
    d.remove("AutoConnect");
    EXPECT_FALSE(JsonFileUserDefaults(path).contains("AutoConnect"));
}

TEST(JsonFileUserDefaults, CorruptFileReadsEmptyAndIsKeptAsideOnFirstWrite) {
    TempDir dir;
    const auto path = dir.file("preferences.json");
    ASSERT_FALSE(kova::writeFileAtomically(path, "[1, 2"));
    JsonFileUserDefaults d(path);
    EXPECT_FALSE(d.contains("anything"));
    EXPECT_EQ(kova::readFile(path).value(), "[1, 2");  // reading never overwrites
    d.set("Language", "ru");
    EXPECT_EQ(kova::readFile(path + ".corrupt").value(), "[1, 2");
    EXPECT_EQ(JsonFileUserDefaults(path).string("Language"), "ru");
}

TEST(JsonFileUserDefaults, UnserialisableValueIsDroppedAndFileUnchanged) {
    TempDir dir;
    const auto path = dir.file("preferences.json");
    JsonFileUserDefaults d(path);
    d.set("a", 1);
    const auto before = kova::readFile(path).value();
    d.set("b", std::numeric_limits<double>::quiet_NaN());
    d.set("c", std::string("\xc3"));
    EXPECT_EQ(kova::readFile(path).value(), before);
    EXPECT_FALSE(d.contains("b"));
    EXPECT_FALSE(d.contains("c"));
}

TEST(UserDefaults, TypedReadsConvertBetweenNumbersAndBooleans) {
    kova::MemoryUserDefaults d;
    d.set("n", 3);
    d.set("f", 0.0);
    d.set("s", "text");
    EXPECT_TRUE(d.boolValue("n"));
    EXPECT_FALSE(d.boolValue("f", true));
    EXPECT_EQ(d.integer("s", 9), 9);
    EXPECT_FALSE(d.string("n"));
}
