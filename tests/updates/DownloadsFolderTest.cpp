/*
 * Checks, in throwaway folders, how the downloads folder is chosen from an XDG user-dirs file and
 * how a free file name is picked inside a folder. Both functions get their folders as arguments,
 * so the tests don't depend on the real home. The first test compares each answer with a path
 * below a home built for that row. The second lets one folder fill up, so each step relies on the
 * names taken before it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/Files.h"
#include "tests/support/TempDir.h"
#include "updates/DownloadsFolder.h"

using namespace kova;

TEST(DownloadsFolderTest, XdgUserDirWhenItIsAFolderElseTildeDownloads) {
    struct Row {
        const char* name;
        const char* userDirs;              // null: no user-dirs.dirs
        std::vector<std::string> folders;  // made below home
        const char* expected;              // below home; null: none
    };
    const Row rows[] = {
        {"no configuration", nullptr, {"Downloads"}, "Downloads"},
        {"configured under home",
         "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n",
         {"Downloads", "Загрузки"},
         "Загрузки"},
        {"configured among other dirs",
         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n",
         {"dl", "Desk"},
         "dl"},
        {"configured folder missing",
         "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\n",
         {"Downloads"},
         "Downloads"},
        {"turned off (home itself)", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", {"Downloads"}, "Downloads"},
        {"nothing exists", "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\n", {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new home for each row: a folder left by an earlier row could otherwise satisfy the
        // fallback to Downloads.
        test::TempDir home;
        const std::string config = home.file(".config");
        ASSERT_TRUE(makeDirectories(config));
        if (row.userDirs) {
            // The write returns an optional error, so an empty result means success.
            ASSERT_FALSE(writeFileAtomically(joinPath(config, "user-dirs.dirs"), row.userDirs));
        }
        for (const auto& folder : row.folders) ASSERT_TRUE(makeDirectories(home.file(folder)));
        auto found = downloadsFolderFrom(home.path(), config);
        if (row.expected) {
            EXPECT_EQ(found, home.file(row.expected));
        } else {
            EXPECT_FALSE(found);
        }
    }

    test::TempDir home;
    test::TempDir elsewhere;
    // Here the value is an absolute path outside home, with no $HOME to expand, and home doubles
    // as the config folder.
    ASSERT_FALSE(writeFileAtomically(home.file("user-dirs.dirs"),
                                     "XDG_DOWNLOAD_DIR=\"" + elsewhere.path() + "\"\n"));
    EXPECT_EQ(downloadsFolderFrom(home.path(), home.path()), elsewhere.path());
}

TEST(DownloadsFolderTest, ATakenNameIsNeverReused) {
    test::TempDir dir;
    EXPECT_EQ(unusedDownloadPath(dir.path(), "kova.deb"), dir.file("kova.deb"));

    ASSERT_FALSE(writeFileAtomically(dir.file("kova.deb"), "mine"));
    // Numbering starts at 2 and goes before the extension.
    EXPECT_EQ(unusedDownloadPath(dir.path(), "kova.deb"), dir.file("kova (2).deb"));
    // A dangling link also takes the name: writing through it would land elsewhere.
    ASSERT_EQ(::symlink("/nonexistent/target", dir.file("kova (2).deb").c_str()), 0);
    EXPECT_EQ(unusedDownloadPath(dir.path(), "kova.deb"), dir.file("kova (3).deb"));

    ASSERT_FALSE(writeFileAtomically(dir.file("README"), "x"));
    // Without an extension the number goes at the end.
    EXPECT_EQ(unusedDownloadPath(dir.path(), "README"), dir.file("README (2)"));
}
