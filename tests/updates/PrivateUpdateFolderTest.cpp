// The private copy of a downloaded package: only a regular file under the name is
// copied, and whatever else is planted there (a FIFO, a link, a folder) is refused
// without holding the caller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/Files.h"
#include "tests/support/TempDir.h"
#include "updates/FileDigest.h"
#include "updates/PrivateUpdateFolder.h"

namespace kova::test {
namespace {

TEST(PrivateUpdateFolderTest, OnlyARegularFileIsCopiedAndNothingElseHoldsTheCaller) {
    TempDir dir;
    ASSERT_FALSE(writeFileAtomically(dir.file("real.deb"), "package bytes"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.deb").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("real.deb").c_str(), dir.file("link.deb").c_str()), 0);
    ASSERT_TRUE(makeDirectories(dir.file("folder.deb")));

    const struct {
        const char* name;
        const char* file;
        bool copied;
    } cases[] = {
        {"regular file", "real.deb", true},
        {"FIFO", "fifo.deb", false},
        {"symbolic link", "link.deb", false},
        {"folder", "folder.deb", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = PrivateUpdateFolder::create(dir.file("updates"));
        ASSERT_TRUE(folder.ok());
        const std::string source = dir.file(c.file);
        const std::string copyName = "copy" + std::to_string(++round);
        // On a thread, so that an open that waits for a writer fails the case instead of
        // hanging the run; a writer is then opened to let it go.
        auto copy = std::async(std::launch::async,
                               [&] { return folder.value()->copyIn(source, copyName); });
        auto digest = std::async(std::launch::async, [&] { return sha256ForFile(source); });
        const bool answered = copy.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                              digest.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!answered) {
            const int writer = ::open(source.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_TRUE(answered) << "opening the name blocked";
        const auto result = copy.get();
        EXPECT_EQ(result.ok(), c.copied);
        EXPECT_EQ(digest.get().has_value(), c.copied);
        if (c.copied) {
            EXPECT_EQ(readFile(folder.value()->file(copyName)), "package bytes");
        }
        folder.value()->removeAll();
    }
}

}  // namespace
}  // namespace kova::test
