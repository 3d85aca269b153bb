// The Linux interface and default-route adapters inside a network namespace this test
// creates, with veth links: the directives come out of real kernel state.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/GetifaddrsNetworkInterfaces.h"
#include "platform/linux/NetlinkDefaultRouter.h"
#include "split_tunnel/LocalNetworkDirectives.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace kova {
namespace {

std::string ipTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

bool runIp(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in the forked child, inside its own network namespace: what the adapters see.
std::string observeNamespace(const std::string& tool) {
    if (::unshare(CLONE_NEWNET) != 0) return "SKIP: cannot create a network namespace";
    const std::vector<std::vector<std::string>> setup = {
        {"link", "add", "eth7", "type", "veth", "peer", "name", "eth8"},
        {"addr", "add", "192.0.2.10/24", "dev", "eth7"},
        {"addr", "add", "198.51.100.20/26", "dev", "eth7"},
        {"addr", "add", "192.0.2.99/24", "dev", "eth8"},
        {"link", "set", "lo", "up"},
        {"link", "set", "eth7", "up"},
        {"link", "set", "eth8", "up"},
    };
    for (const auto& args : setup) {
        if (!runIp(tool, args)) return "SKIP: ip " + args[0] + " " + args[1] + " failed";
    }
    GetifaddrsNetworkInterfaces interfaces;
    NetlinkDefaultRouter router;
    std::string out = "router before: " + router.defaultIpv4Router().value_or("none") + "\n";
    if (!runIp(tool, {"route", "add", "default", "via", "198.51.100.1", "dev", "eth7", "metric",
                      "500"}) ||
        !runIp(tool,
               {"route", "add", "default", "via", "192.0.2.1", "dev", "eth7", "metric", "100"})) {
        return "SKIP: ip route add failed";
    }
    MemoryUserDefaults defaults;
    defaults.set("LocalNetworkAccess", false);
    LocalNetworkAccess access(defaults, interfaces, router);
    return out + access.localNetworkDirectivesForSplitMode(1);
}

TEST(LinuxNetworkAdapters, DirectivesFromInterfacesAndDefaultRouteOfANamespace) {
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    const std::string tool = ipTool();
    if (tool.empty()) GTEST_SKIP() << "the ip tool (iproute2) is not installed";

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        const std::string seen = observeNamespace(tool);
        const ssize_t written = ::write(fds[1], seen.data(), seen.size());
        ::_exit(written == static_cast<ssize_t>(seen.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) seen.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (seen.starts_with("SKIP: ")) GTEST_SKIP() << seen.substr(6);

    // Two networks on eth7 (eth8 shares the first subnet, so it adds nothing); the
    // default route with the lower metric names the router.
    EXPECT_EQ(seen,
              "router before: none\n"
              "\n# KOVA local network blocked (block-local emulation: LAN halves via tunnel)\n"
              "route 192.0.2.0 255.255.255.128 vpn_gateway\n"
              "route 192.0.2.128 255.255.255.128 vpn_gateway\n"
              "route 198.51.100.0 255.255.255.224 vpn_gateway\n"
              "route 198.51.100.32 255.255.255.224 vpn_gateway\n"
              "route 192.0.2.1 255.255.255.255 net_gateway\n");
}

}  // namespace
}  // namespace kova
