#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "core/Files.h"
#include "tests/support/TempDir.h"

using kova::test::TempDir;

namespace {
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
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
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
