/*
 * Tests the two parts that decide which local programs may talk to the server: the reader of the
 * allowed-clients file, run on real files in a temporary directory, and PeerPolicy, run on made-up
 * credentials. The reader answers a file it does not accept with an empty list, so a bad file adds
 * no clients.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Files.h"
#include "ipc/PeerPolicy.h"
#include "tests/support/TempDir.h"

using namespace kova;
using namespace kova::ipc;

TEST(AllowedClientsFileTest, ListsAbsolutePathsOnlyFromAFileNobodyElseMayWrite) {
    test::TempDir dir;
    const std::string path = dir.file("allowed");
    // The mix covers the line rules: comments, blank lines and relative paths are skipped, and
    // surrounding spaces and a trailing carriage return are trimmed. A returned value that tests
    // true means the write failed.
    ASSERT_FALSE(writeFileAtomically(path,
                                     "# development build\n"
                                     "  /work/build/app/kova  \n"
                                     "\n"
                                     "relative/kova\n"
                                     "/opt/kova/bin/kova\r\n",
                                     0644));
    const std::vector<std::string> expected{"/work/build/app/kova", "/opt/kova/bin/kova"};
    EXPECT_EQ(readAllowedClientsFile(path, ::getuid()), expected);

    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    // The first case changes the expected owner instead of the file's, since giving a file away
    // needs privilege.
    const Case refused[] = {
        {"owned by someone else", ::getuid() + 1, 0644},
        {"group-writable", ::getuid(), 0664},
        {"world-writable", ::getuid(), 0646},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // chmod sets the exact bits whatever the umask is, which a mode given at creation might
        // not.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        EXPECT_TRUE(readAllowedClientsFile(path, c.owner).empty());
    }
    // Back to an acceptable mode, so that the link below is refused for being a link and not for
    // its target's permissions.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_TRUE(readAllowedClientsFile(link, ::getuid()).empty());
    EXPECT_TRUE(readAllowedClientsFile(dir.file("missing"), ::getuid()).empty());
}

TEST(PeerPolicyTest, BothUserAndProgramMustMatch) {
    PeerPolicy policy;
    policy.allowedUids = {0};
    policy.allowedGroup = 1500;
    policy.allowedExecutables = {"/usr/bin/kova"};
    struct Case {
        const char* name;
        PeerCredentials peer;
        bool allowed;
    };
    // After the leading 1 come user, primary group, supplementary groups and program path, then
    // three flags: LD_PRELOAD seen, program withheld, environment withheld. An empty path is
    // refused unless the program is flagged as withheld. Linux appends " (deleted)" to the path of
    // a running binary whose file was removed or replaced, so that path no longer equals the
    // allowed one.
    const Case cases[] = {
        {"root app", {1, 0, 0, {}, "/usr/bin/kova"}, true},
        {"member by primary group", {1, 1000, 1500, {}, "/usr/bin/kova"}, true},
        {"member by supplementary group", {1, 1000, 1000, {27, 1500}, "/usr/bin/kova"}, true},
        {"non-member", {1, 1000, 1000, {27}, "/usr/bin/kova"}, false},
        {"root, other program", {1, 0, 0, {}, "/usr/bin/python3"}, false},
        {"replaced binary", {1, 0, 0, {}, "/usr/bin/kova (deleted)"}, false},
        {"unknown program", {1, 0, 0, {}, ""}, false},
        {"allowed program started with LD_PRELOAD", {1, 0, 0, {}, "/usr/bin/kova", true}, false},
        // Not readable for lack of privilege: the user check decides alone.
        {"member, program and environment withheld",
         {1, 1000, 1500, {}, "", false, true, true},
         true},
        {"non-member, program and environment withheld",
         {1, 1000, 1000, {}, "", false, true, true},
         false},
        {"program withheld, environment read with LD_PRELOAD",
         {1, 0, 0, {}, "", true, true, false},
         false},
        {"other program read, environment withheld",
         {1, 0, 0, {}, "/usr/bin/python3", false, false, true},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reason is printed when the expectation fails, which shows which check decided.
        EXPECT_EQ(policy.allows(c.peer), c.allowed) << policy.refusalReason(c.peer);
    }
}
