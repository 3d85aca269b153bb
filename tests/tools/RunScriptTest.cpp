// The README's run command: with the development backend's port already taken it must
// stop at once with the backend's own reason, not time out signing in; without a
// display it runs the real window offscreen to the end and leaves nothing running.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "core/Files.h"
#include "kova/BuildSettings.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kBackendPort = 8765;

// No listener holds it (connections the backend closed may linger in TIME_WAIT).
bool portFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

TEST(RunScriptTest, BackendPortHeldByAnotherListenerFailsAtOnceWithTheBackendsReason) {
    // Hold the port; when something else already holds it the case is the same.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Connections of an earlier demo may linger in TIME-WAIT on the port; the backend
    // binds through them, so the holder must too or the port would look free to it.
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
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

TEST(RunScriptTest, OffscreenDemoConnectsTakesThePicturesAndLeavesNothingRunning) {
#if !KOVA_TEST_HAS_UI
    GTEST_SKIP() << "this build has no windows (KOVA_BUILD_UI is off)";
#endif
    kova::test::TempDir temp;
    const std::string script = std::string(kova::build::kSourceDir) + "/scripts/run.sh";
    // The X keyboard and D-Bus libraries are not ours: the desktop tests' sanitizer
    // settings (see tests/ui) apply to the window here too.
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    const auto run = kova::test::runProgram(
        {"/bin/bash", script, "--no-build", "--offscreen", "--quiet"},
        {{"KOVA_BUILD_DIR", KOVA_TEST_BUILD_DIR},
         {"TMPDIR", temp.path()},
         {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "strict_string_checks=0"},
         {"LSAN_OPTIONS", std::string("suppressions=") + KOVA_DESKTOP_LSAN_SUPPRESSIONS}},
        std::chrono::seconds(150));
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    if (run.err.find("could not start") != std::string::npos) {
        GTEST_SKIP() << "the demo's ports are taken on this machine:\n" << run.err;
    }
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    std::smatch folder;
    ASSERT_TRUE(std::regex_search(
        run.out, folder, std::regex("([0-9]+) screenshots of the running window are in (\\S+)")))
        << run.out;
    EXPECT_EQ(folder[2].str().rfind(temp.path() + "/kova-screenshots.", 0), 0u) << folder[2];
    std::vector<std::string> moments;
    for (const auto& entry : std::filesystem::directory_iterator(folder[2].str())) {
        const std::string name = entry.path().filename().string();
        const auto bytes = kova::readFile(entry.path().string());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->rfind("\x89PNG", 0), 0u) << name;
        EXPECT_GT(bytes->size(), 2000u) << name << " is too small to show a window";
        EXPECT_NE(run.out.find("Screenshot: " + entry.path().string()), std::string::npos) << name;
        moments.push_back(name.substr(name.find('-') + 1));
    }
    EXPECT_EQ(std::to_string(moments.size()), folder[1].str());
    for (const char* moment :
         {"connecting.png", "connected.png", "counters.png", "server-picker.png",
          "disconnected.png", "settings-split-off.png", "settings-all-except-listed.png",
          "settings-curated.png", "settings-unsaved-question.png", "settings-only-listed.png",
          "personal-server-setup.png", "personal-server-progress.png", "personal-server-set-up.png",
          "personal-server-running.png", "personal-server-unreachable.png"}) {
        EXPECT_NE(std::find(moments.begin(), moments.end(), moment), moments.end())
            << "no picture of " << moment << " in:\n"
            << run.out;
    }

    // Only the pictures stay: the run's own folder (helper socket, preferences, the
    // password file) is gone, and the backend has let go of its port.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{folder[2].str()});
    EXPECT_TRUE(portFree(kBackendPort));
}

}  // namespace
