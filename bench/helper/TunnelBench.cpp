// Timed runs of a real tunnel (root only), in the namespaces of the end-to-end
// tests, alternating the two sides of each comparison so that load on the machine
// hits both alike:
//   launch:     the application's connect → Connected (helper, OpenVPN, exit
//               verification over "/geo"), against Debian's openvpn started by
//               hand with the same configuration → "Initialization Sequence
//               Completed"; plus one "/geo" round trip through the tunnel;
//   throughput: iperf3 from the client namespace to the server's tunnel address,
//               through the helper's OpenVPN and through OpenVPN started by hand,
//               both directions; the bare veth as a reference.
// usage: kova_bench_helper_tunnel [--rounds N] [--seconds S]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/Json.h"
#include "tests/integration/EndToEndLab.h"

namespace {

using namespace kova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives one end-to-end lab through two phases, launch latency first and throughput second, and
// turns the samples into a table and two verdicts. Within a round the helper's tunnel is brought
// up, measured and taken down before OpenVPN is started by hand, so the two do not run at once.
// The first helper connect has to come before any start by hand, because the hand-started process
// runs a copy of the configuration file found after that connect. Samples collect in Series
// objects, and their medians feed the ratios at the end. Progress and errors go to stderr and
// results to stdout, so the table can be redirected alone.
constexpr const char* kIperf = "/usr/bin/iperf3";
constexpr const char* kOpenVpn = "/usr/sbin/openvpn";

// Uses the steady clock, so a change of the system time during a run cannot distort a sample;
// fractions of a millisecond are kept.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Samples of one measured quantity in the order taken. An empty series gives 0 for all three
// statistics, which happens to the later connects when only one round is run.
struct Series {
    std::string name;
    std::vector<double> values;
    double median() const {
        if (values.empty()) return 0;
        // Sorts a copy, so the stored samples keep their order. An odd count takes the middle
        // value, {3, 1, 2} → 2; an even one averages the two middle values, {4, 1, 3, 2} → (2 + 3)
        // / 2 = 2.5.
        auto v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double min() const {
        return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    }
    double max() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    void print(const char* unit) const {
        std::printf("| %-44s | %9.1f | %9.1f | %9.1f | %s |\n", name.c_str(), median(), min(),
                    max(), unit);
    }
};

// The operations main sequences, plus what must survive between them: the path of the copied
// configuration, the process started by hand and how much of the log was already shown. It keeps
// references into the lab, so the lab must outlive it.
class TunnelBench {
  public:
    explicit TunnelBench(test::EndToEndLab& lab) : lab_(lab), tunnel_(lab.tunnel()) {}

    // The application's connect → Connected; also when the tunnel-up report came.
    bool connectThroughHelper(double& total, double& tunnelUp) {
        // Taken before connect(), so the time spent inside that call counts too.
        const auto start = Clock::now();
        std::optional<double> up;
        lab_.app().connect();
        // The predicate does two jobs: it ends the wait at Connected, and on the way it notes when
        // GettingReady was first seen. If no evaluation sees that state, tunnelUp is reported as
        // 0.
        const bool ok = lab_.queue().runUntil(
            [&] {
                const auto state = lab_.app().connectionState;
                // Testing !up keeps the first sighting; later evaluations in the same state would
                // otherwise push the time forward.
                if (!up && state == ConnectionState::GettingReady) up = msSince(start);
                return state == ConnectionState::Connected;
            },
            60s);
        total = msSince(start);
        tunnelUp = up.value_or(0);
        // How verification went, for the progress lines.
        const auto lines = lab_.log().lines();
        // Begins where the previous connect stopped reading, so attempts of earlier rounds are not
        // printed again: with 120 lines seen and 150 now, indexes 120 to 149 are searched.
        for (std::size_t i = logSeen_; i < lines.size(); ++i) {
            if (lines[i].find("geo attempt") != std::string::npos) {
                std::fprintf(stderr, "  %s\n", lines[i].c_str());
            }
        }
        logSeen_ = lines.size();
        return ok;
    }

    // Waits until the state really is Disconnected, since main starts the other OpenVPN right
    // afterwards; gives false after 20 s.
    bool disconnect() {
        lab_.app().disconnect();
        return lab_.queue().runUntil(
            [&] { return lab_.app().connectionState == ConnectionState::Disconnected; }, 20s);
    }

    // One "/geo" request over the application's backend client.
    double geoRoundTrip() {
        const auto start = Clock::now();
        bool done = false;
        // The request is asynchronous: the completion only sets the flag, and running the queue
        // below is what lets the wait end.
        lab_.stack().geo.fetchGeoWithCompletion(
            [&done](std::optional<Json>, std::optional<Error>) { done = true; });
        lab_.queue().runUntil([&] { return done; }, 10s);
        return msSince(start);
    }

    // The configuration the helper gave OpenVPN, without its management channel:
    // what the same OpenVPN runs when started by hand.
    bool keepHelperConfiguration() {
        // main calls this during the first round, while the helper's tunnel is still up.
        auto text = readFile(tunnel_.file("run/helper/client.conf"));
        if (!text) return false;
        std::istringstream lines(*text);
        std::string line, kept;
        while (std::getline(lines, line)) {
            // A prefix test: it drops "management ..." as well as options such as
            // "management-hold", which would make an OpenVPN started by hand wait for a management
            // client that is not there.
            if (line.rfind("management", 0) == 0) continue;
            // getline removes the line break, so it is put back here.
            kept += line + "\n";
        }
        rawConfig_ = tunnel_.file("raw.conf");
        // The write reports an error as its result, hence the negation. Mode 0600 keeps the copy
        // readable by its owner only.
        return !writeFileAtomically(rawConfig_, kept, 0600);
    }

    // openvpn started by hand → "Initialization Sequence Completed"; 0 on failure.
    double startRaw() {
        // The log of the previous round is removed first: it already holds the completion line,
        // and the loop below would otherwise stop at once with a false time.
        const std::string log = tunnel_.file("raw.log");
        ::unlink(log.c_str());
        const auto start = Clock::now();
        raw_ = tunnel_.lab.spawn(tunnel_.clientNs, {kOpenVpn, "--config", rawConfig_}, log);
        if (raw_ == 0) return 0;
        // Polls the log about every 2 ms, which bounds how finely the start can be timed, and
        // gives up after 30 s. On that timeout raw_ stays set, so stopRaw still has a process to
        // stop.
        while (msSince(start) < 30'000) {
            // The file may not exist yet just after the spawn; that reads as empty text and the
            // loop goes on.
            if (readFile(log).value_or("").find("Initialization Sequence Completed") !=
                std::string::npos) {
                return msSince(start);
            }
            std::this_thread::sleep_for(2ms);
        }
        return 0;
    }

    void stopRaw() {
        // Does nothing when no process was started, and clearing raw_ makes a second call
        // harmless.
        if (raw_) tunnel_.lab.stop(raw_, SIGTERM);
        raw_ = 0;
    }

    bool startIperfServer() {
        // True means the process was started, not that it already listens; main pauses briefly
        // before the first test for that reason.
        return tunnel_.lab.spawn(tunnel_.serverNs, {kIperf, "-s"}, tunnel_.file("iperf3.log")) != 0;
    }

    // iperf3 from the client namespace to `address`: received bits per second, in Mbit/s.
    double iperf(const std::string& address, int seconds, bool reverse) {
        // -J asks iperf3 for a JSON report. -R, added below, makes the server send and the client
        // receive, which measures the other direction without a second server.
        std::vector<std::string> argv{kIperf, "-c", address, "-t", std::to_string(seconds), "-J"};
        if (reverse) argv.push_back("-R");
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string out = tunnel_.lab.output(tunnel_.clientNs, argv);
            auto json = parseJson(out);
            // A refused or failed test can still print JSON, so both levels are checked before the
            // figure is read; anything else leads to another attempt.
            if (json && json->contains("end")) {
                const Json& end = (*json)["end"];
                if (end.contains("sum_received")) {
                    // Bits per second to Mbit/s: 940,000,000 → 940.
                    return end["sum_received"].value("bits_per_second", 0.0) / 1e6;
                }
            }
            // The server serves one test at a time; a busy one answers later.
            std::this_thread::sleep_for(500ms);
        }
        return 0;
    }

  private:
    test::EndToEndLab& lab_;
    test::TunnelLab& tunnel_;
    std::string rawConfig_;
    // Process started by hand; 0 while there is none.
    pid_t raw_ = 0;
    std::size_t logSeen_ = 0;
};

int usage() {
    std::fprintf(stderr, "usage (as root): kova_bench_helper_tunnel [--rounds N] [--seconds S]\n");
    return 2;
}

// Accepts a whole positive decimal number only. "5s" fails because parsing stops before the end,
// "0" and "-3" fail the range test, and a number too large for int gives an error code.
bool parseInt(const char* text, int& value) {
    const auto end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last argument standing alone is a usage error, whatever
        // it is.
        if (i + 1 >= argc) return usage();
        if (arg == "--rounds") {
            if (!parseInt(argv[++i], rounds)) return usage();
        } else if (arg == "--seconds") {
            if (!parseInt(argv[++i], seconds)) return usage();
        } else {
            return usage();
        }
    }
    if (!test::NetnsLab::runningAsRoot()) {
        std::fprintf(stderr, "kova_bench_helper_tunnel: needs root (namespaces, TUN devices)\n");
        return 2;
    }

    test::EndToEndLab lab;
    // An empty string means success; otherwise the text says what went wrong.
    if (auto why = lab.start(); !why.empty()) {
        std::fprintf(stderr, "lab: %s\n", why.c_str());
        return 1;
    }
    if (auto why = lab.signInAndDiscover(); !why.empty()) {
        std::fprintf(stderr, "sign-in: %s\n", why.c_str());
        return 1;
    }
    TunnelBench bench(lab);
    // Returns 1 so that a caller can report, dump the whole application log and leave main in one
    // statement.
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "failed: %s\n", what);
        for (const auto& line : lab.log().lines()) std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    };

    // The first connect after sign-in is what a user meets at launch; later ones
    // find the backend client's connections already made through a tunnel.
    Series first{"helper: first connect after sign-in → Connected", {}};
    Series connected{"helper: later connects → Connected (incl. /geo)", {}};
    Series up{"helper: connect → tunnel up (code 2)", {}};
    Series raw{"openvpn: start → Initialization Sequence Completed", {}};
    Series geo{"one /geo round trip through the tunnel", {}};
    for (int round = 0; round < rounds; ++round) {
        double total = 0, tunnelUp = 0;
        if (!bench.connectThroughHelper(total, tunnelUp)) return fail("connect through the helper");
        (round == 0 ? first : connected).values.push_back(total);
        up.values.push_back(tunnelUp);
        // Three requests per round while the tunnel is up, so the default five rounds give 15
        // samples.
        for (int i = 0; i < 3; ++i) geo.values.push_back(bench.geoRoundTrip());
        if (round == 0 && !bench.keepHelperConfiguration()) return fail("read the configuration");
        if (!bench.disconnect()) return fail("disconnect");

        const double started = bench.startRaw();
        // Stopped before the result is tested, so a process that timed out is ended as well.
        bench.stopRaw();
        if (started == 0) return fail("openvpn by hand");
        raw.values.push_back(started);
        std::fprintf(stderr, "round %d: helper %.0f ms (up %.0f), openvpn %.0f ms\n", round + 1,
                     total, tunnelUp, started);
    }

    if (!bench.startIperfServer()) return fail("iperf3 server");
    std::this_thread::sleep_for(300ms);
    Series helperUp{"through the helper's OpenVPN, client → server", {}};
    Series helperDown{"through the helper's OpenVPN, server → client", {}};
    Series rawUp{"through openvpn by hand, client → server", {}};
    Series rawDown{"through openvpn by hand, server → client", {}};
    Series veth{"bare veth, client → server (reference)", {}};
    // Measured with no tunnel up and to the server's outer address, so it shows what the link
    // carries without OpenVPN.
    veth.values.push_back(bench.iperf(test::kServerOuterAddress, seconds, false));
    // Half as many rounds, but at least one: 5 → 2, 1 → 1. Each takes four timed transfers, so the
    // defaults need 2 × 4 × 5 s = 40 s plus 5 s for the veth.
    const int throughputRounds = std::max(1, rounds / 2);
    for (int round = 0; round < throughputRounds; ++round) {
        double total = 0, tunnelUp = 0;
        if (!bench.connectThroughHelper(total, tunnelUp)) return fail("connect through the helper");
        helperUp.values.push_back(bench.iperf(test::kServerTunnelAddress, seconds, false));
        helperDown.values.push_back(bench.iperf(test::kServerTunnelAddress, seconds, true));
        if (!bench.disconnect()) return fail("disconnect");
        if (bench.startRaw() == 0) return fail("openvpn by hand");
        rawUp.values.push_back(bench.iperf(test::kServerTunnelAddress, seconds, false));
        rawDown.values.push_back(bench.iperf(test::kServerTunnelAddress, seconds, true));
        bench.stopRaw();
        std::fprintf(stderr, "round %d: helper %.0f/%.0f Mbit/s, openvpn %.0f/%.0f Mbit/s\n",
                     round + 1, helperUp.values.back(), helperDown.values.back(),
                     rawUp.values.back(), rawDown.values.back());
    }

    std::printf("| %-44s | %9s | %9s | %9s | unit |\n", "", "median", "min", "max");
    std::printf("|---|---|---|---|---|\n");
    for (const Series* s : {&first, &connected, &up, &raw, &geo}) s->print("ms");
    for (const Series* s : {&helperUp, &rawUp, &helperDown, &rawDown, &veth}) s->print("Mbit/s");
    // One and a half times the plain OpenVPN start plus one round trip for verification: medians
    // of 400 ms and 50 ms give 650 ms.
    const double launchGoal = 1.5 * raw.median() + geo.median();
    auto verdict = [launchGoal](double value) { return value <= launchGoal ? "met" : "NOT met"; };
    std::printf(
        "\nlaunch goal 1.5 × %.0f + %.0f = %.0f ms: first connect %.0f ms (%s), "
        "later connects %.0f ms (%s)\n",
        raw.median(), geo.median(), launchGoal, first.median(), verdict(first.median()),
        connected.median(), verdict(connected.median()));
    // A zero median by hand would divide by zero; the ratio becomes 0 instead, which misses the
    // goal. Otherwise 780 against 800 Mbit/s gives 0.975.
    const double upRatio = rawUp.median() > 0 ? helperUp.median() / rawUp.median() : 0;
    const double downRatio = rawDown.median() > 0 ? helperDown.median() / rawDown.median() : 0;
    std::printf("throughput: %.3f× client → server, %.3f× server → client (goal ≥ 0.95×): %s\n",
                upRatio, downRatio, upRatio >= 0.95 && downRatio >= 0.95 ? "met" : "NOT met");
    // The verdicts do not affect the exit status: 0 means that the run completed.
    return 0;
}
