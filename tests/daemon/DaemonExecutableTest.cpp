// net.kova.server as built, started as root in folders of the test's own and spoken to
// over its socket, then stopped the way the service manager stops it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "core/Files.h"
#include "ipc/IpcConnection.h"
#include "ipc/ServerProtocol.h"
#include "kova/BuildSettings.h"
#include "platform/linux/ServiceReadiness.h"
#include "tests/support/TempDir.h"

namespace kova::daemon {
namespace {

using namespace std::chrono_literals;

// Makes the callback-style call blocking: the reply handler fulfils a promise and this thread
// waits on its future. No reply within 20 seconds becomes an Error with code -1.
Result<Json> callAndWait(ipc::IpcConnection& connection, const std::string& op) {
    std::promise<Result<Json>> done;
    auto future = done.get_future();
    connection.call(op, Json::object(), [&done](Result<Json> r) { done.set_value(std::move(r)); });
    if (future.wait_for(20s) != std::future_status::ready) return Error{"test", -1, "no reply"};
    return future.get();
}

// The daemon with its standard error in `logPath`; system calls only after fork.
pid_t startDaemon(const std::vector<std::string>& args, const std::string& logPath) {
    // The argument list is built before fork because a child forked from a threaded process may
    // make only async-signal-safe calls, and growing a vector can allocate. The pointers stay
    // valid since `args` outlives them.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes lose that flag, so the
    // daemon keeps only its standard output and error on the log.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return -1;
    // A failed fork gives -1, the same value as a failed open, so the caller checks once for a
    // positive pid.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log);
    return pid;
}

TEST(DaemonExecutableTest, ServesItsSocketAndStopsCleanlyOnSigterm) {
    if (!kova::test::runningAsRoot()) {
        GTEST_SKIP() << "the daemon refuses to run without root";
    }
    kova::test::TempDir dir;
    const std::string runDir = dir.file("run");
    const std::string serverDir = dir.file("state/server");
    const std::string socket = joinPath(runDir, kServerSocketName);
    // This test program as an admitted client, in a list only root could have written.
    const std::string allowed = dir.file("allowed-clients");
    // The link is resolved to this binary's real path, written as one line of the list.
    ASSERT_FALSE(writeFileAtomically(
        allowed, std::filesystem::read_symlink("/proc/self/exe").string() + "\n", 0644));

    const pid_t daemon = startDaemon({KOVA_SERVER_BINARY, "--run-dir", runDir, "--server-dir",
                                      serverDir, "--allowed-clients", allowed},
                                     dir.file("daemon.log"));
    ASSERT_GT(daemon, 0);
    // Comparing the listener with the started pid shows that this very process serves the socket.
    const auto listener = waitForNewListener(socket, std::nullopt, 20000ms);
    EXPECT_EQ(listener, daemon) << readFile(dir.file("daemon.log")).value_or("");

    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    {
        // The inner scope destroys the client connection before SIGTERM is sent.
        ipc::IpcConnection app(socket);
        auto version = callAndWait(app, "getVersion");
        ASSERT_TRUE(version) << version.error().message;
        const std::string build(kova::build::kBuildNumber);
        // The whole object is compared, so an extra field fails too; an empty build number is
        // reported as "0".
        EXPECT_EQ(version.value(), (Json{{"version", build.empty() ? "0" : build}}));
        auto status = callAndWait(app, "getHostStatus");
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(status.value(), (Json{{"state", 0},
                                        {"info",
                                         {{"state", 0},
                                          {"configured", false},
                                          {"portForward", "unknown"},
                                          {"port", 0},
                                          {"lanAccess", 1}}}}));
    }

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    // A process killed by the signal fails WIFEXITED, so this passes only if the daemon handled
    // SIGTERM and returned 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fileExists(socket));
    const std::string log = readFile(dir.file("daemon.log")).value_or("");
    // rfind with position 0 matches only at the start, so this must be the first line logged.
    EXPECT_EQ(log.rfind("net.kova.server starting…\n", 0), 0u) << log;
    EXPECT_NE(log.find("net.kova.server listening on " + socket + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kova::daemon
