/*
 * Checks that a launcher starts real programs, reports their exit status and refuses bad launches.
 * The fixture runs shell scripts in a temporary folder and passes the exit callback's status to
 * the test through a promise. Tests start a process, wait for that status, then check that it no
 * longer counts as running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/Files.h"
#include "daemon/ChildServerLauncher.h"
#include "tests/support/TempDir.h"

namespace kova::daemon {
namespace {

using namespace std::chrono_literals;

// Real child processes: exit statuses, working directory, termination, refusals.
class ChildServerLauncherTest : public ::testing::Test {
  protected:
    Result<std::unique_ptr<ServerProcess>> start(const std::string& script,
                                                 std::string workingDirectory = {}) {
        // An empty working directory means the fixture's folder. The callback fills a promise that
        // accepts one value, so a test can start only one process this way.
        return launcher.launch(
            {"/bin/sh", workingDirectory.empty() ? dir.path() : workingDirectory, {"-c", script}},
            [this](int status) { exited.set_value(status); });
    }
    int exitStatus() {
        // A promise hands out its future once, so this can be called only once per test.
        auto done = exited.get_future();
        EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
        return done.valid() ? done.get() : -1;
    }

    kova::test::TempDir dir;
    ChildServerLauncher launcher;
    std::promise<int> exited;
};

TEST_F(ChildServerLauncherTest, ReportsTheExitStatusFromTheWorkingDirectory) {
    auto process = start("pwd > here; exit 3");
    ASSERT_TRUE(process.ok()) << process.error().message;
    EXPECT_GT(process.value()->pid(), 0);
    EXPECT_EQ(exitStatus(), 3);
    EXPECT_FALSE(process.value()->running());
    // pwd ends its output with a newline, hence the one added here.
    EXPECT_EQ(readFile(dir.file("here")), dir.path() + "\n");
}

TEST_F(ChildServerLauncherTest, TerminateEndsTheServerAndItsExitIsStillReported) {
    // exec replaces the shell with sleep, so the signal reaches the sleeping program itself and
    // not a shell waiting on it.
    auto process = start("exec /bin/sleep 60");
    ASSERT_TRUE(process.ok());
    EXPECT_TRUE(process.value()->running());
    process.value()->terminate();
    // Death by a signal is reported the way shells do it, as 128 plus the signal number: 143 for
    // SIGTERM.
    EXPECT_EQ(exitStatus(), 128 + SIGTERM);
    EXPECT_FALSE(process.value()->running());
    process.value()->terminate();  // after the end: harmless
}

TEST_F(ChildServerLauncherTest, RefusalsCarryTheSystemsReason) {
    // A missing program and a missing folder give the same system message. The bare name "sh" is
    // refused outright, with no search along PATH.
    const struct {
        const char* name;
        ServerLaunch launch;
        std::string message;
    } cases[] = {
        {"missing program", {dir.file("nothing"), dir.path(), {}}, "No such file or directory"},
        {"missing folder", {"/bin/sh", dir.file("nothing"), {}}, "No such file or directory"},
        {"relative program", {"sh", dir.path(), {}}, "Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool called = false;
        auto process = launcher.launch(c.launch, [&](int) { called = true; });
        ASSERT_FALSE(process.ok());
        EXPECT_EQ(process.error().message, c.message);
        // A refused launch is reported only by the returned error; calling the exit callback too
        // would announce the end of a server that never started.
        EXPECT_FALSE(called);
    }
}

}  // namespace
}  // namespace kova::daemon
