/*
 * Checks whole-file writes, the sweep of old temporaries, modification times and the path helpers
 * against a real file system. Tests work in their own temporary folder and share no state. A write
 * returns an optional error, so a false result means success and a true one means failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include "core/Files.h"
#include "tests/support/TempDir.h"

using kova::test::TempDir;

namespace {
// Keeps the permission bits and drops the file type. The struct starts zeroed, so a path that
// cannot be read gives mode 0, which no expectation here accepts.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}
}  // namespace

TEST(AtomicWrite, ReplacesContentWithRequestedModeAndLeavesNoTemporaryFiles) {
    TempDir dir;
    const auto path = dir.file("secret.kven");
    ASSERT_FALSE(kova::writeFileAtomically(path, "old", 0644));
    ASSERT_FALSE(kova::writeFileAtomically(path, "new content", 0600));
    EXPECT_EQ(kova::readFile(path).value(), "new content");
    EXPECT_EQ(modeOf(path), 0600u);
    int entries = 0;
    // A temporary left by either write would sit beside the target and raise the count above 1.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, StaleTemporariesOfOurNamingAreRemovedBeforeWriting) {
    // What writers killed half-way leave behind, and what must stay.
    TempDir dir;
    const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
    struct Entry {
        const char* name;
        bool old;
        bool removed;
    };
    // Both name and age decide. The removed names end in ".tmp." plus eight lowercase hex digits
    // and are an hour old; "xyz", uppercase digits or a further ".bak" keep a file of the same
    // age, and a fresh match stays because its writer may still be running.
    const Entry entries[] = {
        {"preferences.json.tmp.0123abcd", true, true},
        {"directory.kven.tmp.deadbeef", true, true},
        {"identity.kven.tmp.00ff00ff", false, false},  // a writer's, in flight
        {"notes.tmp.xyz", true, false},
        {"notes.tmp.0123ABCD", true, false},
        {"notes.tmp.0123abcd.bak", true, false},
        {"preferences.json", true, false},
    };
    for (const auto& e : entries) {
        std::ofstream(dir.file(e.name)) << "x";
        if (e.old) {
            ASSERT_TRUE(kova::setFileModificationTime(dir.file(e.name), hourAgo));
        }
    }
    ASSERT_EQ(::mkdir(dir.file("folder.tmp.11111111").c_str(), 0700), 0);

    // Writing an unrelated name is enough to trigger the sweep, so it covers the folder and not
    // just temporaries of the target.
    ASSERT_FALSE(kova::writeFileAtomically(dir.file("other"), "y"));
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(kova::fileExists(dir.file(e.name)), !e.removed);
    }
    EXPECT_TRUE(kova::fileExists(dir.file("folder.tmp.11111111")));
}

TEST(AtomicWrite, FailureIntoMissingFolderIsAnErrorValue) {
    TempDir dir;
    auto err = kova::writeFileAtomically(dir.file("missing/file"), "x");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->domain, "POSIX");
    EXPECT_FALSE(kova::fileExists(dir.file("missing/file")));
}

TEST(AtomicWrite, ModificationTimeCanBeSetAndRead) {
    TempDir dir;
    const auto path = dir.file("f");
    ASSERT_FALSE(kova::writeFileAtomically(path, "x"));
    auto when = std::chrono::system_clock::now() - std::chrono::seconds(601);
    ASSERT_TRUE(kova::setFileModificationTime(path, when));
    auto read = kova::fileModificationTime(path).value();
    // The stored time may be coarser than the system clock, so a difference below one microsecond
    // is accepted.
    EXPECT_LT(std::chrono::abs(read - when), std::chrono::microseconds(1));
}

TEST(Paths, MakeDirectoriesCreatesParentsAndJoinUsesOneSlash) {
    TempDir dir;
    const auto deep = dir.file("a/b/c");
    EXPECT_TRUE(kova::makeDirectories(deep));
    EXPECT_TRUE(kova::fileExists(deep));
    EXPECT_EQ(kova::joinPath("/x/", "/y"), "/x/y");
    EXPECT_EQ(kova::joinPath("/x", "y"), "/x/y");
}
