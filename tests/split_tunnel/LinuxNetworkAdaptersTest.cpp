// The Linux interface and default-route adapters inside a network namespace this test
// creates, with veth links: the directives come out of real kernel state.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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

// A device folder like /sys/class/net: `devices` get a "device" link, each
// (upper, lower) pair a "lower_" link.
void makeDeviceFolder(const std::string& root, const std::vector<std::string>& names,
                      const std::vector<std::string>& devices,
                      const std::vector<std::pair<std::string, std::string>>& lowers) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/hardware");
    for (const auto& name : names) fs::create_directories(root + "/" + name);
    for (const auto& name : devices) {
        fs::create_directory_symlink(root + "/hardware", root + "/" + name + "/device");
    }
    for (const auto& [upper, lower] : lowers) {
        fs::create_directory_symlink(root + "/" + lower, root + "/" + upper + "/lower_" + lower);
    }
}

// Which devices are the local network: hardware, and what is built over
// hardware; not the bridges that container and virtual machine managers make.
TEST(LinuxNetworkAdapters, PhysicalLanDevicesFromTheDeviceFolder) {
    test::TempDir dir;
    const std::string root = dir.file("net");
    makeDeviceFolder(root,
                     {"eth0", "wlp2s0", "enx00e04c", "eth1", "eth2", "br0", "bond0", "bond0.10",
                      "docker0", "br-3f2a9c1d7e0b", "veth12ab", "vethc3d4", "virbr0", "vnet0",
                      "lxcbr0", "tun0", "wg0", "loop1", "loop2"},
                     {"eth0", "wlp2s0", "enx00e04c", "eth1", "eth2"},
                     {{"br0", "eth0"},
                      {"bond0", "eth1"},
                      {"bond0", "eth2"},
                      {"bond0.10", "bond0"},
                      {"docker0", "veth12ab"},
                      {"br-3f2a9c1d7e0b", "vethc3d4"},
                      {"virbr0", "vnet0"},
                      {"loop1", "loop2"},
                      {"loop2", "loop1"}});
    const std::pair<const char*, bool> rows[] = {
        {"eth0", true},         {"wlp2s0", true},
        {"enx00e04c", true},  // a USB adapter
        {"br0", true},        // a bridge over a card
        {"bond0.10", true},   // a VLAN on a bond of cards
        {"docker0", false},     {"br-3f2a9c1d7e0b", false},
        {"virbr0", false},      {"lxcbr0", false},
        {"veth12ab", false},    {"tun0", false},
        {"wg0", false},         {"loop1", false},  // lower links in a ring end
        {"absent0", false},     {"..", false},
        {"../net/eth0", false}, {"", false},
    };
    for (const auto& [name, physical] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isPhysicalLanDevice(root, name), physical);
    }
}

// Runs in the forked child, inside its own network namespace: what the adapters see.
// `deviceFolder`: the namespace's devices as /sys/class/net would show them there.
std::string observeNamespace(const std::string& tool, const std::string& deviceFolder) {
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
    GetifaddrsNetworkInterfaces interfaces(deviceFolder);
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

    // eth7 plays the card; its veth peer eth8 is virtual.
    test::TempDir dir;
    const std::string deviceFolder = dir.file("net");
    makeDeviceFolder(deviceFolder, {"eth7", "eth8"}, {"eth7"}, {});

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        const std::string seen = observeNamespace(tool, deviceFolder);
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

    // Two networks on eth7 (eth8 is not a card, and shares the first subnet anyway);
    // the default route with the lower metric names the router.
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
