// The README's run command with the development backend's port already taken: it must
// stop at once with the backend's own reason, not time out signing in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kova/BuildSettings.h"
#include "tests/support/ProgramRun.h"

namespace {

constexpr int kBackendPort = 8765;

TEST(RunScriptTest, BackendPortHeldByAnotherListenerFailsAtOnceWithTheBackendsReason) {
    // Hold the port; when something else already holds it the case is the same.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kBackendPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(fd, 1) == 0;
    if (!held) {
        ASSERT_EQ(errno, EADDRINUSE);
    }

    const std::string script = std::string(kova::build::kSourceDir) + "/scripts/run.sh";
    const auto run =
        kova::test::runProgram({"/bin/bash", script, "--no-build"},
                               {{"KOVA_BUILD_DIR", KOVA_TEST_BUILD_DIR}}, std::chrono::seconds(60));
    ::close(fd);
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    if (run.err.find("kova-echo could not start") != std::string::npos) {
        GTEST_SKIP() << "the demo's echo ports are taken on this machine:\n" << run.err;
    }
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("kova-devbackend could not start"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:8765: Address already in use"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("Signed in"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("sign-in failed"), std::string::npos) << run.err;
}

}  // namespace
