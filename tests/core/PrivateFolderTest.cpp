/*
 * Checks that file operations given names relative to a private folder stay inside it. The folder
 * is opened once by absolute path, and writing, making folders and removing then go through the
 * opened object. These operations return an optional error, so true means refused and false means
 * done. Results are confirmed from outside through ordinary paths.
 */
#include "core/PrivateFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/Files.h"
#include "tests/support/TempDir.h"

namespace kova {
namespace {

using test::TempDir;

TEST(PrivateFolder, NamesThatCouldLeaveTheFolderAreRefused) {
    TempDir dir;
    auto folder = PrivateFolder::open(dir.file("own"));
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    // Covers the empty name, an absolute path, parent and current-folder parts, a doubled slash
    // and a trailing slash. "a/../x" is refused although it would resolve to a place inside the
    // folder.
    for (const char* name : {"", "/etc/passwd", "../x", "a/../x", "a//b", "./x", "x/"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(folder.value().writeFile(name, "x", 0600));
        EXPECT_TRUE(folder.value().makeFolders(name));
        EXPECT_TRUE(folder.value().remove(name));
    }
    // "../x" taken from "own" would have landed here.
    EXPECT_FALSE(fileExists(dir.file("x")));
    EXPECT_FALSE(PrivateFolder::open("relative/folder").ok());
}

TEST(PrivateFolder, WritesReplaceAtomicallyWithTheModeAndOpeningMakesItPrivate) {
    TempDir dir;
    ASSERT_TRUE(makeDirectories(dir.file("own"), 0755));
    auto folder = PrivateFolder::open(dir.file("own"), 0700);
    ASSERT_TRUE(folder.ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("own").c_str(), &st), 0);
    // The folder already existed with mode 0755, so opening must tighten it as well as create it.
    // The mask 07777 also catches stray setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_FALSE(folder.value().makeFolders("a/b", 0750));
    ASSERT_FALSE(folder.value().writeFile("a/b/f", "one", 0600));
    // The second write must bring its own mode: the file goes from 0600 to 0644 and does not
    // inherit the old bits.
    ASSERT_FALSE(folder.value().writeFile("a/b/f", "two", 0644));
    EXPECT_EQ(readFile(dir.file("own/a/b/f")), "two");
    ASSERT_EQ(::stat(dir.file("own/a/b/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("own/a/b")),
                            std::filesystem::directory_iterator()),
              1);  // no temporary left behind
}

// A link standing for a folder is taken away, never followed into.
TEST(PrivateFolder, RemovingALinkedFolderRemovesOnlyTheLink) {
    TempDir dir;
    TempDir outside;
    ASSERT_FALSE(writeFileAtomically(outside.file("keep"), "precious"));
    auto folder = PrivateFolder::open(dir.file("own"));
    ASSERT_TRUE(folder.ok());
    // The link can only be placed after opening, because opening creates "own".
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("own/clients").c_str()), 0);
    EXPECT_TRUE(folder.value().writeFile("clients/x", "x", 0600));  // not through the link
    EXPECT_FALSE(folder.value().remove("clients"));
    // symlink_status looks at the link itself; a following check would report on the target
    // instead.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("own/clients"))));
    EXPECT_EQ(readFile(outside.file("keep")), "precious");
    EXPECT_FALSE(fileExists(outside.file("x")));
    EXPECT_FALSE(folder.value().remove("clients"));  // nothing there is no failure
}

}  // namespace
}  // namespace kova
