// kova_bench_apply_lan_access: how long applying the home-network mode takes with 250
// connected clients, against real nft and conntrack in a network namespace the bench
// creates (root). The daemon's own code runs on a thread that entered the namespace,
// so its tools start there as they would on the host. Each mode is applied `rounds`
// times in turn; the table gives the median, the fastest and the slowest run, and the
// tools each run started. With --flows every client holds one home-network connection
// when the mode is applied, so each denied one has one to kill.
//   sudo kova_bench_apply_lan_access [--rounds N] [--flows]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/SystemLog.h"
#include "daemon/HomeNetwork.h"
#include "daemon/LanAccess.h"
#include "daemon/NatRules.h"
#include "daemon/SystemCommands.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/TempDir.h"

using namespace kova;
using namespace kova::daemon;

namespace {

constexpr int kClients = 250;

// The real tools, counted by program.
class CountingCommands final : public SystemCommands {
  public:
    CommandResult run(const std::vector<std::string>& argv, std::string_view input) override {
        ++runs[argv.empty() ? "" : argv[0]];
        return inner_.run(argv, input);
    }
    std::map<std::string, int> runs;

  private:
    ForkExecSystemCommands inner_;
};

struct Row {
    const char* mode = "";
    std::vector<double> ms;
    int nft = 0;
    int conntrack = 0;
    std::string line;
};

int bench(const std::string& ns, int rounds, bool withFlows) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot enter %s\n", ns.c_str());
        return 1;
    }
    ::close(fd);
    kova::test::TempDir dir;
    CountingCommands commands;
    RecordingLog log;
    HomeNetwork net(commands, log, dir.path());
    if (auto failed = net.natUp("lo")) {
        std::fprintf(stderr, "natUp: %s\n", failed->c_str());
        return 1;
    }
    net.writeLearnAddressScript();
    // What the server's learn-address calls leave: one file per client, its name inside.
    for (int n = 2; n < 2 + kClients; ++n) {
        const std::string address = "10.8.0." + std::to_string(n);
        (void)writeFileAtomically(dir.file("clients/" + address),
                                  "client-" + std::to_string(n) + "\n", 0644);
    }
    net.setLANAccess(kLanOwner, "client-2", false);
    std::string flows;
    for (int n = 2; n < 2 + kClients; ++n) {
        flows += "-I -s 10.8.0." + std::to_string(n) + " -d 192.168.1." +
                 std::to_string(n % 250 + 1) + " -p udp --sport 40000 --dport 53 -t 120\n";
    }

    Row rows[3];
    rows[0].mode = "all";
    rows[1].mode = "owner";
    rows[2].mode = "none";
    const int modes[] = {kLanAll, kLanOwner, kLanNone};
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            net.setLANAccess(modes[i], "", false);
            // Table entries only (nothing is sent): one home-network connection per client,
            // as if every client had been allowed until now.
            if (withFlows) {
                (void)commands.run({kConntrackPath, "-F"}, {});
                (void)commands.run({kConntrackPath, "-R", "-"}, flows);
            }
            commands.runs.clear();
            log.clear();
            const auto start = std::chrono::steady_clock::now();
            net.applyLANAccess();
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            rows[i].ms.push_back(took.count());
            rows[i].nft = commands.runs[kNftPath];
            rows[i].conntrack = commands.runs[kConntrackPath];
            rows[i].line = log.lines().empty() ? "" : log.lines().back();
        }
    }
    net.natDown();

    std::printf(
        "| mode | median ms | min | max | nft runs | conntrack runs "
        "|\n|---|---|---|---|---|---|\n");
    for (auto& r : rows) {
        std::sort(r.ms.begin(), r.ms.end());
        std::printf("| %s | %.1f | %.1f | %.1f | %d | %d |\n", r.mode, r.ms[r.ms.size() / 2],
                    r.ms.front(), r.ms.back(), r.nft, r.conntrack);
    }
    for (const auto& r : rows) std::printf("%s\n", r.line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    bool withFlows = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            const std::string_view text = argv[++i];
            int n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
                std::fprintf(stderr, "--rounds needs a whole number of at least 1\n");
                return 2;
            }
            rounds = n;
        } else if (arg == "--flows") {
            withFlows = true;
        } else {
            std::fprintf(stderr, "usage: kova_bench_apply_lan_access [--rounds N] [--flows]\n");
            return 2;
        }
    }
    if (!kova::test::NetnsLab::runningAsRoot()) {
        std::fprintf(stderr, "run as root: the bench creates a network namespace\n");
        return 2;
    }
    kova::test::NetnsLab lab("bl");
    const std::string ns = lab.addNamespace("host");
    if (ns.empty()) return 1;
    int status = 1;
    // A thread of its own enters the namespace, so the lab's cleanup runs outside it.
    std::thread worker([&] { status = bench(ns, rounds, withFlows); });
    worker.join();
    return status;
}
