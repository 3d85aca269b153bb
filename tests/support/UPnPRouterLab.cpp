#include "tests/support/UPnPRouterLab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kova::test {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
constexpr const char* kUpnpc = "/usr/bin/upnpc";

// The tables and chains miniupnpd's nftables backend fills, under its default names.
// Debian's nft_init.sh would make them, but it sources a helper written for iptables
// that stops when no iptables program is installed and never sets the table names,
// and it writes a fixed file in /tmp.
constexpr const char* kRouterRuleset = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string UPnPRouterLab::unavailableReason(bool withMiniupnpd) {
    if (!NetnsLab::runningAsRoot()) return "needs root for network namespaces";
    if (::access(kIp, X_OK) != 0) return "needs ip (iproute2)";
    if (withMiniupnpd) {
        if (::access(kMiniupnpd, X_OK) != 0) return "needs miniupnpd (scripts/setup.sh)";
        if (::access(kUpnpc, X_OK) != 0) return "needs upnpc from miniupnpc (scripts/setup.sh)";
        if (::access(kNft, X_OK) != 0) return "needs nft";
    }
    return {};
}

UPnPRouterLab::UPnPRouterLab(const std::string& tag) : lab_(tag) {
    router_ = lab_.addNamespace("router");
    home_ = lab_.addNamespace("home");
    internet_ = lab_.addNamespace("inet");
    if (router_.empty() || home_.empty() || internet_.empty()) return;
    std::string homeIf, internetIf;
    if (!lab_.link(router_, std::string(kRouterWan) + "/24", internet_,
                   std::string(kInternet) + "/24", &wanIf_, &internetIf) ||
        !lab_.link(router_, std::string(kRouterLan) + "/24", home_, std::string(kHome) + "/24",
                   &lanIf_, &homeIf)) {
        return;
    }
    ready_ = lab_.run(router_, {kIp, "route", "add", "default", "via", kInternet}) &&
             lab_.run(home_, {kIp, "route", "add", "default", "via", kRouterLan}) &&
             lab_.run(home_, {kIp, "route", "add", "239.0.0.0/8", "dev", homeIf}) &&
             lab_.run(router_, {kIp, "route", "add", "239.0.0.0/8", "dev", lanIf_});
}

UPnPRouterLab::~UPnPRouterLab() {
    stopRouter();
}

bool UPnPRouterLab::waitForRouterLog(const std::string& text, std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (routerLog().find(text) != std::string::npos) return true;
        if (!NetnsLab::alive(routerPid_)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (error) *error = "router not ready: " + routerLog();
    return false;
}

bool UPnPRouterLab::startMiniupnpd(std::string* error) {
    if (!ready_) {
        if (error) *error = "lab not set up";
        return false;
    }
    {
        std::ofstream rules(dir_.file("router.nft"));
        rules << kRouterRuleset;
    }
    if (!lab_.run(router_, {kNft, "-f", dir_.file("router.nft")})) {
        if (error) *error = "nft could not load the router's tables";
        return false;
    }
    {
        // Debian's miniupnpd.conf as installed, with the lines the lab must set: the
        // WAN and LAN interfaces (debconf asks for them) and a uuid (the package's
        // postinst makes one). Lease times, secure mode, NAT-PMP, the permission
        // rules (none: everything allowed) and the IGD version stay Debian's.
        std::ofstream conf(dir_.file("miniupnpd.conf"));
        conf << "ext_ifname=" << wanIf_ << "\n"
             << "listening_ip=" << lanIf_ << "\n"
             << "system_uptime=yes\n"
             << "uuid=8e5bd2f4-1f6e-4c3e-9a43-" << std::string(12 - 6, '0')
             << std::to_string(100000 + ::getpid() % 900000) << "\n"
             << "force_igd_desc_v1=no\n";
    }
    // -d keeps it in the foreground, logging to standard error; -P keeps its pid file
    // out of /run, where another lab's would be.
    routerPid_ = lab_.spawn(
        router_,
        {kMiniupnpd, "-d", "-f", dir_.file("miniupnpd.conf"), "-P", dir_.file("miniupnpd.pid")},
        dir_.file("router.log"));
    if (routerPid_ == 0) {
        if (error) *error = "could not start miniupnpd";
        return false;
    }
    return waitForRouterLog("HTTP listening on port", error);
}

bool UPnPRouterLab::startScriptedRouter(const std::string& program,
                                        const std::vector<std::string>& args, std::string* error) {
    if (!ready_) {
        if (error) *error = "lab not set up";
        return false;
    }
    std::vector<std::string> argv{program, "--address", kRouterLan, "--http-port",
                                  std::to_string(kScriptedRouterPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ofstream(dir_.file("router.log"), std::ios::trunc).close();
    routerPid_ = lab_.spawn(router_, argv, dir_.file("router.log"));
    if (routerPid_ == 0) {
        if (error) *error = "could not start " + program;
        return false;
    }
    return waitForRouterLog("ready http://", error);
}

bool UPnPRouterLab::forwardLanToWan(std::string* error) {
    // Into miniupnpd's own forward chain (its policy drops), ahead of its jump: a
    // second base chain could not overrule that drop.
    const std::string rules =
        "insert rule inet filter forward iifname \"" + lanIf_ + "\" oifname \"" + wanIf_ +
        "\" accept\n"
        "insert rule inet filter forward ct state established,related accept\n"
        "add table ip kova_lab_wan\n"
        "add chain ip kova_lab_wan postrouting { type nat hook postrouting "
        "priority srcnat; policy accept; }\n"
        "add rule ip kova_lab_wan postrouting oifname \"" +
        wanIf_ + "\" masquerade\n";
    {
        std::ofstream file(dir_.file("wan.nft"));
        file << rules;
    }
    if (!lab_.run(router_, {kNft, "-f", dir_.file("wan.nft")}) ||
        !lab_.run(router_, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"})) {
        if (error) *error = "nft could not load the router's forwarding rules";
        return false;
    }
    return true;
}

void UPnPRouterLab::stopRouter() {
    if (routerPid_ != 0) lab_.stop(routerPid_, SIGTERM);
    routerPid_ = 0;
}

std::string UPnPRouterLab::routerLog() const {
    return readFile(dir_.file("router.log"));
}

void UPnPRouterLab::inHome(const std::function<void()>& work) {
    std::thread worker([&] {
        const int fd = ::open(("/var/run/netns/" + home_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        // Never run the work in the host's namespace: it would multicast there.
        if (entered) work();
    });
    worker.join();
}

std::string UPnPRouterLab::homeOutput(const std::vector<std::string>& argv) {
    return lab_.output(home_, argv);
}

}  // namespace kova::test
