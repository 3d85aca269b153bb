/*
 * Checks how the fields of an update record are read when the backend's JSON may have missing keys
 * or values of the wrong type. The helpers are called directly with small hand-made records, with
 * no app or network involved. Unusable input is expected to give an empty result, which callers
 * can test for, and not an error. The last test covers the web addresses built from a version.
 */
#include <gtest/gtest.h>

#include "core/Json.h"
#include "updates/UpdateRecord.h"

using namespace kova;

// The language asked for is "ru" throughout. A plain string is taken as it is, while an object is
// searched for "ru" and then "en"; an entry that is not text counts as missing, so {"ru": 5, "en":
// "Faster"} gives "Faster".
TEST(UpdateRecordTest, TitleFallsBackFromTheLanguageToEnglishToNone) {
    struct Row {
        const char* name;
        Json title;            // null: no "title" key
        const char* expected;  // null: no title
    };
    const Row rows[] = {
        {"plain text whatever the language", "Faster connects", "Faster connects"},
        {"entry for the language", Json{{"ru", "Быстрее"}, {"en", "Faster"}}, "Быстрее"},
        {"no entry for the language: English", Json{{"de", "Schneller"}, {"en", "Faster"}},
         "Faster"},
        {"neither the language nor English", Json{{"de", "Schneller"}}, nullptr},
        {"language entry not text: English", Json{{"ru", 5}, {"en", "Faster"}}, "Faster"},
        {"no title", Json(), nullptr},
        {"title of another type", Json::array({"Faster"}), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json record{{"version", "2.0"}};
        // A null title leaves the key out altogether, so that row tests a missing key and not a
        // JSON null.
        if (!row.title.is_null()) record["title"] = row.title;
        auto title = updateTitle(record, "ru");
        if (row.expected) {
            EXPECT_EQ(title, std::optional<std::string>(row.expected));
        } else {
            EXPECT_FALSE(title);
        }
    }
}

// The name comes from the backend and ends up in a local path, so separators, a leading dot or
// dash and control characters make it unusable. Spaces are allowed.
TEST(UpdateRecordTest, OnlyPlainFileNamesAreUsedLocally) {
    struct Row {
        Json file;
        bool usable;
    };
    const Row rows[] = {
        {"kova_1.2.0_amd64.deb", true},
        {"kova 1.2.deb", true},
        {"", false},
        {"../kova.deb", false},
        {"sub/kova.deb", false},
        {".kova.deb", false},
        {"-rf.deb", false},
        {"kova\n.deb", false},
        {Json(5), false},
    };
    for (const Row& row : rows) {
        // dump() prints the value as JSON, so the line break in one of the names shows as \n in a
        // failure message.
        SCOPED_TRACE(row.file.dump());
        EXPECT_EQ(updateFileName(Json{{"file", row.file}}).has_value(), row.usable);
    }
    EXPECT_FALSE(updateFileName(Json{{"version", "2.0"}}));
}

// A record for another platform does not count, and a numeric version is refused, not converted to
// text.
TEST(UpdateRecordTest, PlatformRecordNeedsAnObjectWithVersionText) {
    EXPECT_TRUE(platformVersionRecord(Json{{"linux", {{"version", "2.0"}}}}));
    EXPECT_FALSE(platformVersionRecord(Json{{"macos", {{"version", "2.0"}}}}));
    EXPECT_FALSE(platformVersionRecord(Json{{"linux", {{"version", 2}}}}));
    EXPECT_FALSE(platformVersionRecord(Json{{"linux", "2.0"}}));
    EXPECT_FALSE(platformVersionRecord(Json::array()));
}

TEST(UpdateRecordTest, PageAddressesCarryThePlatformWordAndKeepTheirShape) {
    EXPECT_EQ(updateNotesPage("https://kova.test", "ru", "2.1.0"),
              "https://kova.test/whats-new.php?platform=linux&lang=ru#linux-2.1.0");
    // A version from the backend cannot add query fields or move the anchor.
    EXPECT_EQ(updateNotesPage("https://kova.test", "en", "2.1&x=1#y"),
              "https://kova.test/whats-new.php?platform=linux&lang=en#linux-2.1%26x%3D1%23y");
    EXPECT_EQ(installPage("https://kova.test"), "https://kova.test/install.php#linux");
}
