// The personal server against OpenVPN started by hand, in the server lab's namespaces
// (root only; see tests/integration/ServerLab.h):
//   start: the daemon's configure + start until it reports running (state 2), against
//          `openvpn --config` on the same files until "Initialization Sequence Completed";
//   throughput: iperf3 from the helper's client namespace through the tunnel to the
//          internet namespace, with the daemon's server (its NAT table, learn-address)
//          and with the hand-started one (a bare masquerade rule), several runs each.
//
// usage: kova_bench_daemon_server [--rounds N] [--seconds S]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/Files.h"
#include "core/Json.h"
#include "ipc/ServerProtocol.h"
#include "tests/integration/ServerLab.h"

namespace kova {
namespace {

using Clock = std::chrono::steady_clock;
using daemon::ServerController;
using namespace std::chrono_literals;

// Runs two servers in turn on the same lab network and prints one table comparing them. The start
// phase times the in-process daemon and the hand-started process in each round, then the daemon
// executable over its socket. The throughput phase alternates the two servers in blocks with a
// client connected through the tunnel. Bench holds the handles and does the starting and stopping,
// while run decides the order and collects each figure in a Series. One server is stopped before
// the other starts, and the first failure ends the run with status 1.
constexpr const char* kOpenVpn = "/usr/sbin/openvpn";
constexpr const char* kIperf = "/usr/bin/iperf3";
constexpr const char* kNft = "/usr/sbin/nft";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One row of the final table. The values carry no unit of their own; it is given when the row is
// printed.
struct Series {
    std::string name;
    std::vector<double> values;
    // Sorts a copy, so the values stay in the order they were measured. An even count averages the
    // middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. An empty series gives 0.
    double median() const {
        if (values.empty()) return 0;
        auto v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    void print(const char* unit) const {
        // For an empty series both iterators are the end iterator, so the checks below must come
        // before they are dereferenced.
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        std::printf("| %-52s | %9.1f | %9.1f | %9.1f | %s |\n", name.c_str(), median(),
                    values.empty() ? 0 : *lo, values.empty() ? 0 : *hi, unit);
    }
};

// Drives both servers through one lab, which must outlive this object. The hand-started process is
// tracked by a single pid, so rawStop has to come between two calls of rawStart.
class Bench {
  public:
    explicit Bench(test::ServerLab& lab) : lab_(lab), daemon_(lab.startDaemon()) {}

    // configure + start → state 2, and the part of it before the server is launched.
    bool daemonStart(double& total, double& configure, double& mapping) {
        // The number of states seen so far is taken before anything starts, so that the wait below
        // is not satisfied by the running state of an earlier round.
        const auto from = daemon_.states().size();
        // The daemon's mapping time is a running total. Reading it before and after gives this
        // start's share: 1500 before and 2300 after means 800 ms.
        const double mappedBefore = daemon_.mappingMs();
        const auto start = Clock::now();
        const auto configured = daemon_.call([&](ServerController& c) {
            return c.configureWithServerBinary(kOpenVpn, lab_.serverConfig(), lab_.serverPki(),
                                               lab_.port);
        });
        // Taken before the result is checked and from the same clock start as the total, so
        // configure is a part of the total and not an addition to it.
        configure = msSince(start);
        if (!configured.ok) {
            std::fprintf(stderr, "configure: %s\n", configured.error.value_or("").c_str());
            return false;
        }
        if (auto failed = daemon_.call([](ServerController& c) { return c.startServer(); })) {
            std::fprintf(stderr, "start: %s\n", failed->c_str());
            return false;
        }
        if (!daemon_.waitForState(daemon::kRunning, 15, from)) return false;
        total = msSince(start);
        mapping = daemon_.mappingMs() - mappedBefore;
        return true;
    }
    void daemonStop() {
        daemon_.call([](ServerController& c) { c.stopServer(); });
    }

    // The same through net.kova.server's socket, as the application asks.
    static bool processStart(test::ServerLab& lab, test::DaemonProcess& d, double& total) {
        const auto from = d.pushCount();
        const auto start = Clock::now();
        auto configured = d.call(kServerOpConfigure, lab.configureArguments());
        // Two failures are told apart by the protocol but treated alike here: no reply at all, and
        // a reply whose ok is false or absent.
        if (!configured || !configured.value().value("ok", false)) return false;
        auto started = d.call(kServerOpStartServer);
        if (!started || !started.value().value("ok", false)) return false;
        if (!d.waitForState(daemon::kRunning, 15, from)) return false;
        // The clock is read before the stop request, so shutting down is not part of the figure.
        total = msSince(start);
        (void)d.call(kServerOpStopServer);
        return true;
    }

    // The same configuration and keys in a folder of the bench's own, run by hand.
    bool prepareRaw() {
        rawDir_ = lab_.file("raw");
        std::error_code error;
        // Clears what an earlier run may have left, so the copies below start from an empty
        // folder.
        std::filesystem::remove_all(rawDir_, error);
        std::filesystem::create_directories(rawDir_ + "/logs", error);
        std::filesystem::copy(lab_.serverDir() + "/keys", rawDir_ + "/keys",
                              std::filesystem::copy_options::recursive, error);
        std::filesystem::copy_file(lab_.serverDir() + "/server.conf", rawDir_ + "/server.conf",
                                   error);
        return !error;
    }
    bool rawStart(double& ms) {
        ::unlink((rawDir_ + "/logs/openvpn.log").c_str());
        // The old log is removed before the clock starts. Its completion line would otherwise
        // match on the first poll and the start would seem to take no time.
        const auto start = Clock::now();
        // With --cd the relative paths in server.conf resolve inside the bench's own copy, so the
        // daemon's folder is left alone.
        raw_ = lab_.spawnIn(lab_.home(), {kOpenVpn, "--cd", rawDir_, "--config", "server.conf"},
                            lab_.file("raw.out"));
        if (raw_ == 0) return false;
        // The log is reread about every 2 ms, so the measured time can be late by roughly that
        // much. After 15 seconds the start counts as failed.
        while (msSince(start) < 15000) {
            if (readFile(rawDir_ + "/logs/openvpn.log")
                    .value_or("")
                    .find("Initialization Sequence Completed") != std::string::npos) {
                ms = msSince(start);
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    void rawStop() {
        // A pid of 0 means nothing is running, which makes a second stop harmless.
        if (raw_) lab_.router().lab().stop(raw_, SIGTERM);
        raw_ = 0;
    }
    // What a hand-started server needs to carry a client to the internet.
    bool rawNat(bool up) {
        // Taking the rules down also turns forwarding off again. The result is that of the sysctl
        // alone, so a table that is already gone does not count as a failure.
        if (!up) {
            (void)lab_.runIn(lab_.home(), {kNft, "delete", "table", "ip", "kova_bench"});
            return lab_.runIn(lab_.home(), {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=0"});
        }
        const std::string route =
            lab_.outputIn(lab_.home(), {"/usr/sbin/ip", "-o", "route", "show", "default"});
        const auto dev = route.find(" dev ");
        if (dev == std::string::npos) return false;
        const std::string link = route.substr(dev + 5, route.find(' ', dev + 5) - dev - 5);
        const std::string rules =
            "table ip kova_bench {\n chain post {\n  type nat hook postrouting priority srcnat;\n"
            "  ip saddr 10.8.0.0/24 oifname \"" +
            link + "\" masquerade\n }\n}\n";
        // Each step runs only if the one before it worked, so forwarding is turned on only once
        // the masquerade rule is loaded.
        return writeFileAtomically(lab_.file("bench.nft"), rules, 0600) == std::nullopt &&
               lab_.runIn(lab_.home(), {kNft, "-f", lab_.file("bench.nft")}) &&
               lab_.runIn(lab_.home(), {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});
    }

    bool startIperfServer() {
        return lab_.spawnIn(lab_.internet(), {kIperf, "-s"}, lab_.file("iperf3.log")) != 0;
    }
    // iperf3 from the client namespace to the internet namespace, in Mbit/s received.
    double iperf(int seconds, bool reverse) {
        std::vector<std::string> argv{
            kIperf, "-c", test::UPnPRouterLab::kInternet, "-t", std::to_string(seconds), "-J"};
        // With -R the server end sends and the client receives, which measures the download
        // direction over the same tunnel.
        if (reverse) argv.push_back("-R");
        // A run without a usable result is tried again after half a second, three times at most.
        // If none succeeds the caller gets 0, and that 0 goes into the series like any other
        // value.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto json = parseJson(lab_.outputIn(lab_.client(), argv));
            if (json && json->contains("end") && (*json)["end"].contains("sum_received")) {
                // iperf3 reports bits per second, so 940000000 becomes 940 Mbit/s.
                return (*json)["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
            }
            std::this_thread::sleep_for(500ms);
        }
        return 0;
    }

  private:
    test::ServerLab& lab_;
    test::InProcessDaemon& daemon_;
    std::string rawDir_;
    pid_t raw_ = 0;
};

int usage() {
    std::fprintf(stderr, "usage (as root): kova_bench_daemon_server [--rounds N] [--seconds S]\n");
    return 2;
}

// Accepts only a whole positive number: "5x" stops before the end and "0" fails the last test. The
// value may already be overwritten when this returns false, so callers must give up then, as main
// does.
bool parseInt(const char* text, int& value) {
    const auto end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value > 0;
}

int run(int rounds, int seconds) {
    test::ServerLab lab;
    if (!lab.failure().empty()) {
        std::fprintf(stderr, "lab: %s\n", lab.failure().c_str());
        return 1;
    }
    Bench bench(lab);
    Series daemonStart{"daemon: configure + start → state 2", {}};
    Series daemonConfigure{"  of which configure (stage, map port)", {}};
    Series daemonMapping{"  of which router mapping (configure and start)", {}};
    Series daemonOwn{"  without the router mapping", {}};
    Series rawStart{"openvpn by hand → \"Initialization Sequence Completed\"", {}};
    for (int round = 0; round < rounds; ++round) {
        double total = 0, configure = 0, mapping = 0, raw = 0;
        if (!bench.daemonStart(total, configure, mapping)) return 1;
        bench.daemonStop();
        daemonStart.values.push_back(total);
        daemonConfigure.values.push_back(configure);
        daemonMapping.values.push_back(mapping);
        // Waiting for the router is outside the server's own work: a start of 1800 ms with 1500 ms
        // of mapping leaves 300 ms.
        daemonOwn.values.push_back(total - mapping);
        // The copy waits for the daemon's first start because it takes the keys and server.conf
        // from the daemon's folder. Later rounds reuse it.
        if (round == 0 && !bench.prepareRaw()) return 1;
        if (!bench.rawStart(raw)) {
            std::fprintf(stderr, "openvpn by hand did not initialise\n");
            return 1;
        }
        bench.rawStop();
        rawStart.values.push_back(raw);
    }

    // The executable itself, once the in-process runs are done (one server folder).
    Series processStart{"net.kova.server over its socket: configure + start → 2", {}};
    {
        auto& d = lab.startDaemonProcess();
        if (!d.failure().empty()) {
            std::fprintf(stderr, "%s\n", d.failure().c_str());
            return 1;
        }
        for (int round = 0; round < rounds; ++round) {
            double total = 0;
            if (!Bench::processStart(lab, d, total)) {
                std::fprintf(stderr, "net.kova.server did not start the server\n");
                return 1;
            }
            processStart.values.push_back(total);
        }
        // The executable must be gone before the in-process daemon is started again below, since
        // both work on the same server folder.
        d.stop(SIGTERM);
    }

    // One iperf3 server stays up for all the blocks, so both sides are measured against the same
    // process.
    if (!bench.startIperfServer()) return 1;
    Series daemonUp{"iperf3 client → internet, daemon's server", {}};
    Series rawUp{"iperf3 client → internet, server by hand", {}};
    Series daemonDown{"iperf3 internet → client, daemon's server", {}};
    Series rawDown{"iperf3 internet → client, server by hand", {}};
    std::string why;
    // Two blocks each, alternating, so a change in machine load hits both sides.
    for (int block = 0; block < 2; ++block) {
        double total = 0, configure = 0, mapping = 0, raw = 0;
        // The client is connected only after the server runs. If the start itself failed, the
        // reason is still empty here and daemonStart may have printed its own message.
        if (!bench.daemonStart(total, configure, mapping) || !lab.connectClient(&why)) {
            std::fprintf(stderr, "daemon's server: %s\n", why.c_str());
            return 1;
        }
        // Rounds are split over the two blocks and rounded up: 5 rounds give 3 per block, so each
        // series ends with 6 values.
        for (int i = 0; i < (rounds + 1) / 2; ++i) {
            daemonUp.values.push_back(bench.iperf(seconds, false));
            daemonDown.values.push_back(bench.iperf(seconds, true));
        }
        (void)lab.disconnectClient();
        bench.daemonStop();
        // Forwarding and masquerading are in place before the client connects, so the first iperf3
        // run already has a way to the internet namespace.
        if (!bench.rawNat(true) || !bench.rawStart(raw) || !lab.connectClient(&why)) {
            std::fprintf(stderr, "server by hand: %s\n", why.c_str());
            return 1;
        }
        for (int i = 0; i < (rounds + 1) / 2; ++i) {
            rawUp.values.push_back(bench.iperf(seconds, false));
            rawDown.values.push_back(bench.iperf(seconds, true));
        }
        (void)lab.disconnectClient();
        bench.rawStop();
        (void)bench.rawNat(false);
    }

    std::printf("| %-52s | %9s | %9s | %9s | unit |\n", "", "median", "min", "max");
    std::printf("|---|---|---|---|---|\n");
    daemonStart.print("ms");
    daemonConfigure.print("ms");
    daemonMapping.print("ms");
    daemonOwn.print("ms");
    processStart.print("ms");
    rawStart.print("ms");
    daemonUp.print("Mbit/s");
    rawUp.print("Mbit/s");
    daemonDown.print("Mbit/s");
    rawDown.print("Mbit/s");
    // For a hand start of 400 ms the limit is 1.3 x 400 + 2500 = 3020 ms.
    const double startGoal = 1.3 * rawStart.median() + 2500;
    std::printf(
        "\nstart goal (<= 1.3 x by hand + 2500 ms = %.0f ms): %s; without the router "
        "mapping: %s\n",
        startGoal, daemonStart.median() <= startGoal ? "met" : "missed",
        daemonOwn.median() <= startGoal ? "met" : "missed");
    // The tiny lower bound keeps the division defined when the median by hand is 0.
    const double up = daemonUp.median() / std::max(rawUp.median(), 1e-9);
    const double down = daemonDown.median() / std::max(rawDown.median(), 1e-9);
    std::printf("throughput goal (>= 0.95 x by hand): up %.3f x, down %.3f x: %s\n", up, down,
                up >= 0.95 && down >= 0.95 ? "met" : "missed");
    return 0;
}

}  // namespace
}  // namespace kova

int main(int argc, char** argv) {
    int rounds = 5;
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last argument with nothing after it is wrong whatever it
        // says.
        if (i + 1 >= argc) return kova::usage();
        if (arg == "--rounds") {
            if (!kova::parseInt(argv[++i], rounds)) return kova::usage();
        } else if (arg == "--seconds") {
            if (!kova::parseInt(argv[++i], seconds)) return kova::usage();
        } else {
            return kova::usage();
        }
    }
    // Checked after the arguments, so the usage text can be had without root.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (network namespaces, TUN, nftables)\n");
        return 2;
    }
    return kova::run(rounds, seconds);
}
