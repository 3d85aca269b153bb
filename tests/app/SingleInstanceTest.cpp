// One instance per user session: the lock and socket in a folder of the test's own, a
// second start handing over its files or a "show", a start after the first ended, and
// peers the running instance must not hear.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/Files.h"
#include "platform/linux/SingleInstance.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"

namespace kova::test {
namespace {

// All claims of a test share one folder and one queue, so a later claim meets the earlier one
// inside the same process.
class SingleInstanceTest : public ::testing::Test {
  protected:
    // The callback writes into this fixture, so a listener must be gone before the fixture is; the
    // tests keep theirs in locals.
    Result<InstanceClaim> claim(const std::vector<InstanceRequest>& requests = {}) {
        return claimSingleInstance(folder, requests, queue,
                                   [this](InstanceRequest r) { received.push_back(r); });
    }
    // A request without a file reads as "show", which lets one list of strings check content and
    // order together.
    std::vector<std::string> receivedText() const {
        std::vector<std::string> out;
        for (const auto& r : received) out.push_back(r.openFile.value_or("show"));
        return out;
    }

    TempDir dir;
    // Only a path at this point. Claiming creates the folder, unless the test has made it first.
    std::string folder = dir.file("kova");
    WaitableQueue queue;
    std::vector<InstanceRequest> received;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsFilesOrAShowToTheRunningOne) {
    auto first = claim();
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first.value().listener);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(joinPath(folder, "instance.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The blank in the first path checks that a file name is not split on its way.
    auto second = claim({InstanceRequest{"/tmp/a b.ovpn"}, InstanceRequest{"/tmp/c.kova"}});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(second.value().handedOver);
    EXPECT_FALSE(second.value().listener);
    auto third = claim();
    ASSERT_TRUE(third.ok()) << third.error().message;
    EXPECT_TRUE(third.value().handedOver);
    // Two files from the second start and one "show" from the third make 3. They arrive through
    // the queue, so it has to be pumped.
    ASSERT_TRUE(queue.pumpUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(receivedText(), (std::vector<std::string>{"/tmp/a b.ovpn", "/tmp/c.kova", "show"}));

    // Once the first has ended, the next start is the instance, whatever it left behind.
    first.value().listener.reset();
    auto next = claim();
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_TRUE(next.value().listener);
    EXPECT_FALSE(next.value().handedOver);
}

TEST_F(SingleInstanceTest, AFolderOthersCanEnterIsNotUsed) {
    // Mode 0755 lets others enter and read but not write, and that alone is enough for a refusal.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto refused = claim();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("is not a folder of this user's alone"),
              std::string::npos);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsNotHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto first = claim();
    ASSERT_TRUE(first.ok()) << first.error().message;
    // Opened up on purpose: the peer check must hold even when the modes do not.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Connecting needs search permission on the folders of the path and write permission on the
    // socket, hence 0755 here and 0666 below.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string socketPath = joinPath(folder, "instance.sock");
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group. Exit statuses 2 and 3 tell the parent which step failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than the field leaves its last zero as the terminator.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
        const char line[] = "open /tmp/evil.ovpn\n";
        // The server may close first; that must not end this peer with SIGPIPE.
        (void)!::send(fd, line, sizeof(line) - 1, MSG_NOSIGNAL);
        char byte;
        (void)!::read(fd, &byte, 1);  // closed unheard
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect";
    // Closed again before the next claim, which would otherwise be refused as in the test above.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // This user's request after it is heard; the other's never.
    auto mine = claim({InstanceRequest{"/tmp/mine.ovpn"}});
    ASSERT_TRUE(mine.ok()) << mine.error().message;
    ASSERT_TRUE(queue.pumpUntil([&] { return !received.empty(); }));
    // The condition stays false, so this pumps for the full 100 ms and gives a late request from
    // the other user time to show up.
    queue.pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(receivedText(), (std::vector<std::string>{"/tmp/mine.ovpn"}));
}

TEST(InstanceRequestTest, OnlyWholeLinesOfAKnownFormAreRequests) {
    // The NUL row passes its length, 15, because a plain literal would end at the NUL and lose the
    // part under test. The overlong row has 6 bytes before the filler and 1 after it, so it
    // exceeds the limit by 7.
    const struct {
        const char* name;
        std::string line;
        std::optional<std::string> file;  // "show" for a show request
        bool ok;
    } cases[] = {
        {"show", "show\n", "show", true},
        {"open", "open /home/a/b c.ovpn\n", "/home/a/b c.ovpn", true},
        {"relative path", "open b.ovpn\n", std::nullopt, false},
        {"two lines", "open /a.ovpn\nshow\n", std::nullopt, false},
        {"no line end", "show", std::nullopt, false},
        {"NUL inside", std::string("open /a\0b.ovpn\n", 15), std::nullopt, false},
        {"unknown word", "run /bin/sh\n", std::nullopt, false},
        {"too long", "open /" + std::string(kMaxInstanceRequestBytes, 'a') + "\n", std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = decodeInstanceRequest(c.line);
        ASSERT_EQ(request.has_value(), c.ok);
        if (request) {
            EXPECT_EQ(request->openFile.value_or("show"), *c.file);
            // An accepted line must come back byte for byte, which keeps encoder and decoder in
            // step.
            EXPECT_EQ(encodeInstanceRequest(*request), c.line);
        }
    }
    // The encoder refuses what the decoder would, with an empty string. Written out, the second
    // path would become two lines, the last of them a "show" nobody asked for.
    EXPECT_EQ(encodeInstanceRequest(InstanceRequest{"relative.ovpn"}), "");
    EXPECT_EQ(encodeInstanceRequest(InstanceRequest{"/a\nshow"}), "");
}

}  // namespace
}  // namespace kova::test
