/*
 * Checks the preference store in its file-backed and in-memory forms. Values set on the
 * file-backed store reach disk at once, so tests open a second instance on the same path or read
 * the file directly to see what was really saved. Typed reads convert where they can and otherwise
 * return the caller's fallback.
 */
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
    // Neither parent folder exists yet, so the first write has to create them.
    const auto path = dir.file("cfg/kova/preferences.json");
    {
        JsonFileUserDefaults d(path);
        d.registerDefaults({{"AutoConnect", false}, {"kovaUIMode", 0}});
        // A registered default outranks the fallback passed in the call: false is returned, not
        // true.
        EXPECT_FALSE(d.boolValue("AutoConnect", true));
        d.set("AutoConnect", true);
        d.set("kova_device_id", "M0123456789ABCDE");
    }
    JsonFileUserDefaults d(path);
    EXPECT_TRUE(d.boolValue("AutoConnect"));
    EXPECT_EQ(d.string("kova_device_id"), "M0123456789ABCDE");
    // This instance registered no defaults, so a stored 0 would show here in place of the fallback
    // 5.
    EXPECT_EQ(d.integer("kovaUIMode", 5), 5);  // defaults are not stored
    d.remove("AutoConnect");
    // A fresh instance reads the disk while the first is still alive, which proves the removal was
    // written immediately.
    EXPECT_FALSE(JsonFileUserDefaults(path).contains("AutoConnect"));
}

TEST(JsonFileUserDefaults, CorruptFileReadsEmptyAndIsKeptAsideOnFirstWrite) {
    struct Row {
        const char* name;
        std::string content;
    };
    // The first row is broken syntax; the other two are balanced but nested too deeply to be read.
    // All must be treated alike, including the row that does contain a "Language" key.
    const Row rows[] = {
        {"truncated", "[1, 2"},
        {"100,000 nested arrays", std::string(100000, '[') + std::string(100000, ']')},
        {"deeply nested under a key",
         "{\"Language\": " + std::string(200, '[') + std::string(200, ']') + "}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto path = dir.file("preferences.json");
        ASSERT_FALSE(kova::writeFileAtomically(path, row.content));
        JsonFileUserDefaults d(path);
        EXPECT_FALSE(d.contains("Language"));
        EXPECT_EQ(kova::readFile(path).value(), row.content);  // reading never overwrites
        d.set("Language", "ru");
        // The first write must save the unreadable bytes under a new name before replacing them,
        // or the user's old content would be lost.
        EXPECT_EQ(kova::readFile(path + ".corrupt").value(), row.content);
        EXPECT_EQ(JsonFileUserDefaults(path).string("Language"), "ru");
    }
}

TEST(JsonFileUserDefaults, UnserialisableValueIsDroppedAndFileUnchanged) {
    TempDir dir;
    const auto path = dir.file("preferences.json");
    JsonFileUserDefaults d(path);
    d.set("a", 1);
    // Taken after a good write, so the comparison also shows that "a" survives the two refused
    // values.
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
    // Numbers a 64-bit integer cannot hold read like a value of another type.
    d.set("huge", 1.5e308);
    // The largest unsigned value is past the signed 64-bit range; a plain cast would turn it into
    // -1 instead of giving the fallback.
    d.set("unsigned", std::numeric_limits<unsigned long long>::max());
    // Cut towards zero, so -2.7 gives -2; rounding down would give -3.
    d.set("fraction", -2.7);
    EXPECT_EQ(d.integer("huge", 9), 9);
    EXPECT_EQ(d.integer("unsigned", 9), 9);
    EXPECT_EQ(d.integer("fraction", 9), -2);
}
