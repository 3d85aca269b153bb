/*
 * Checks a settings store kept in a temporary data home: where its files lie, how unusable content
 * reads, and how an update of one key rewrites the JSON. Tests plant raw text with write(), which
 * goes around the store, and read the result back through loadSettings() or getSetting(). Each
 * test has a fresh home, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "app/SettingsStore.h"
#include "core/Files.h"
#include "tests/support/TempDir.h"

using kova::Json;
using kova::SettingsStore;
using kova::test::TempDir;

class SettingsStoreTest : public ::testing::Test {
  protected:
    TempDir home;
    // Must stay below home: members are built in order, and the store needs the path of the
    // finished folder.
    SettingsStore store{home.path()};
    std::string write(const std::string& text) {
        auto path = store.settingsPath();
        EXPECT_FALSE(kova::writeFileAtomically(path, text));
        return path;
    }
};

TEST_F(SettingsStoreTest, FolderIsKovaInsideDataHomeAndHoldsTheNamedFiles) {
    EXPECT_EQ(store.applicationSupportDirectory(), home.file("KOVA"));
    EXPECT_EQ(store.settingsPath(), home.file("KOVA/settings.json"));
    EXPECT_EQ(store.savedProfilePath(), home.file("KOVA/profile.ovpn"));
}

TEST_F(SettingsStoreTest, UnreadableFilesReadAsEmptyObject) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"missing", std::nullopt}, {"array", "[1,2,3]"}, {"string", "\"x\""},
        {"malformed", "{\"a\":"},  {"empty", ""},
    };
    for (const auto& [name, content] : rows) {
        SCOPED_TRACE(name);
        // remove() does not throw when the file is absent, as on the first row.
        std::filesystem::remove(store.settingsPath());
        if (content) write(*content);
        EXPECT_EQ(store.loadSettings(), Json::object());
        EXPECT_FALSE(store.getSetting("a"));
    }
}

TEST_F(SettingsStoreTest, UpdatingAnArrayFileReplacesItWithAnObject) {
    write("[1,2]");
    store.updateSetting("profileName", Json("home.ovpn"));
    EXPECT_EQ(store.loadSettings(), (Json{{"profileName", "home.ovpn"}}));
}

TEST_F(SettingsStoreTest, UnknownKeysSurviveAndNoValueRemovesTheKey) {
    write(R"({"futureKey": {"nested": [1]}, "authToken": "t"})");
    store.updateSetting("importedDate", Json(1700000000.5));
    store.updateSetting("authToken", std::nullopt);
    store.updateSetting("neverThere", std::nullopt);  // still rewrites, harmlessly
    EXPECT_EQ(store.loadSettings(),
              (Json{{"futureKey", {{"nested", {1}}}}, {"importedDate", 1700000000.5}}));
}

TEST_F(SettingsStoreTest, UnserialisableValueDropsTheWholeUpdate) {
    write(R"({"keep": 1})");
    // Kept as text, not parsed JSON, so even a rewrite that only changed the layout would fail.
    const auto before = kova::readFile(store.settingsPath()).value();
    store.updateSetting("bad", Json(std::numeric_limits<double>::infinity()));
    // The byte 0xff cannot occur in UTF-8, and infinity has no JSON number.
    store.updateSetting("bad", Json(std::string("\xff")));
    EXPECT_EQ(kova::readFile(store.settingsPath()).value(), before);
}

TEST_F(SettingsStoreTest, FolderDeletedWhileRunningIsRecreated) {
    store.updateSetting("a", Json(1));
    std::filesystem::remove_all(home.file("KOVA"));
    // The 1 stored before is gone with its file, so the store does not answer from memory.
    EXPECT_FALSE(store.getSetting("a"));
    store.updateSetting("b", Json(2));
    EXPECT_EQ(store.getSetting("b"), Json(2));
}
