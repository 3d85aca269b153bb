// Add-verify-remove of one UDP mapping against Debian's miniupnpd in the router lab
// (root only), against miniupnpc's upnpc doing the same in the same run, rounds
// alternating so that load on the machine hits both alike:
//   cold: a fresh mapper (SSDP discovery, description, AddPortMapping, the lookup
//         that verifies it, DeletePortMapping) | `upnpc -a` then `upnpc -d`, each
//         with its own discovery;
//   warm: a mapper that resolved the router before (as the daemon keeps one) |
//         `upnpc -u <description URL>` -a then -d, which skip discovery.
// upnpc runs as a child of a thread in the home namespace (no `ip netns exec`).
// usage: kova_bench_upnp_cycle [--rounds N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "personal_server/upnp/UPnPMapper.h"
#include "personal_server/upnp/UPnPSystemPorts.h"
#include "tests/support/UPnPRouterLab.h"

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace {

using namespace kova;
using namespace kova::upnp;
using WallClock = std::chrono::steady_clock;
using test::UPnPRouterLab;

// Used as both the external and the internal port by all four variants, so each must remove its
// mapping before the next adds one.
constexpr int kPort = 41990;

double msSince(WallClock::time_point start) {
    return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
}

// One row of the table. Only rounds that succeeded add a time; the others are counted in failures,
// so a quick refusal or a long timeout does not shift the median.
struct Series {
    explicit Series(std::string n) : name(std::move(n)) {}
    std::string name;
    std::vector<double> values;
    int failures = 0;
    double median() const {
        if (values.empty()) return 0;
        // Sorts a copy, so values keeps the order of the rounds. Times 4, 1, 3, 2 give (2 + 3) / 2
        // = 2.5, and 5, 1, 3 give 3. An empty series gives 0, which main() takes as "no ratio".
        auto v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    void print() const {
        // With no values both iterators equal end() and must not be read, hence the empty() tests
        // below. Their 0 becomes a double beside *lo and *hi, as the format needs.
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        std::printf("| %-46s | %8.1f | %8.1f | %8.1f | %2d |\n", name.c_str(), median(),
                    values.empty() ? 0 : *lo, values.empty() ? 0 : *hi, failures);
    }
};

// Runs a program quietly from the calling thread (and so in its namespace).
bool runQuiet(const std::vector<std::string>& argv) {
    // These pointers refer to the strings in argv, which outlive the call. The closing null
    // pointer marks the end of the list for posix_spawn.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error go to /dev/null, so that the child's text does not mix
    // with the table.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] must be a full path. It returns the error
    // number itself and does not report through errno.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would still be 0, which reads as
    // a clean exit, and the child would be left unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") != 0) continue;
        const std::string_view text(argv[++i]);
        // The whole text must be a number: "20x" stops at the x, an empty text gives an error, and
        // "0" parses but fails the test for at least 1.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rounds);
        if (error != std::errc{} || end != text.data() + text.size() || rounds < 1) {
            std::fprintf(stderr, "--rounds takes a whole number above 0\n");
            return 2;
        }
    }
    // A machine that cannot host the lab counts as skipped, not failed, so the exit code is 0.
    if (auto why = UPnPRouterLab::unavailableReason(true); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    UPnPRouterLab lab("ub");
    std::string error;
    if (!lab.ready() || !lab.startMiniupnpd(&error)) {
        std::fprintf(stderr, "lab: %s\n", error.c_str());
        return 1;
    }
    const std::string port = std::to_string(kPort);
    Series cold{"mapper, fresh object (discovery included)"};
    Series upnpc{"upnpc -a, upnpc -d (each discovers)"};
    Series warm{"mapper, router already resolved"};
    Series upnpcDirect{"upnpc -u URL -a, upnpc -u URL -d"};

    lab.inHome([&] {
        UPnPSystemPorts system;
        auto log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        // Built once, outside the rounds. The isAvailable() call below makes it look for the
        // router before any clock starts, so the warm rounds reuse what it found. If there is no
        // router the lambda returns early, and the table shows zeros without failures.
        UPnPMapper resolved(system.mapperPorts(log));
        std::string description;
        if (!resolved.isAvailable()) return;
        // If several locations are reported, the last one is kept; it is the URL given to upnpc
        // -u.
        for (const auto& l : resolved.discoverLocations()) description = l;

        for (int round = 0; round < rounds; ++round) {
            {
                // The clock starts before the mapper is built, so construction and discovery are
                // part of the cold time.
                const auto start = WallClock::now();
                UPnPMapper mapper(system.mapperPorts(log));
                // A failed add skips the removal, and the round counts as one failure.
                const bool ok = mapper.addUDPMapping(kPort, UPnPRouterLab::kHome, kPort, "KOVA") &&
                                mapper.removeUDPMapping(kPort);
                // Both branches must have the same type: push_back returns void, so the increment
                // is cast to void.
                ok ? cold.values.push_back(msSince(start)) : void(++cold.failures);
            }
            {
                const auto start = WallClock::now();
                // The time includes starting two processes, one for the add and one for the
                // removal.
                const bool ok = runQuiet({"/usr/bin/upnpc", "-e", "KOVA", "-a",
                                          UPnPRouterLab::kHome, port, port, "UDP"}) &&
                                runQuiet({"/usr/bin/upnpc", "-d", port, "UDP"});
                ok ? upnpc.values.push_back(msSince(start)) : void(++upnpc.failures);
            }
            {
                const auto start = WallClock::now();
                // The same mapper serves every round, so only the first use, before the loop, had
                // to find the router.
                const bool ok =
                    resolved.addUDPMapping(kPort, UPnPRouterLab::kHome, kPort, "KOVA") &&
                    resolved.removeUDPMapping(kPort);
                ok ? warm.values.push_back(msSince(start)) : void(++warm.failures);
            }
            {
                const auto start = WallClock::now();
                // The description URL replaces the search for a router in both commands, which
                // makes this the counterpart of the warm mapper.
                const bool ok = runQuiet({"/usr/bin/upnpc", "-u", description, "-e", "KOVA", "-a",
                                          UPnPRouterLab::kHome, port, port, "UDP"}) &&
                                runQuiet({"/usr/bin/upnpc", "-u", description, "-d", port, "UDP"});
                ok ? upnpcDirect.values.push_back(msSince(start)) : void(++upnpcDirect.failures);
            }
        }
    });
    std::printf("rounds: %d (times in ms)\n", rounds);
    std::printf("| %-46s | %8s | %8s | %8s | %2s |\n", "add, verify, remove", "median", "min",
                "max", "failed");
    // Each dash run is the column width plus the two spaces around it: 46 + 2, 8 + 2 and 2 + 2.
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                std::string(4, '-').c_str());
    cold.print();
    upnpc.print();
    warm.print();
    upnpcDirect.print();
    // A median of 0 means no round succeeded, and dividing by it would give no usable figure.
    // Below 1 the mapper is faster: 300 ms against 400 ms prints 0.75.
    if (upnpc.median() > 0 && upnpcDirect.median() > 0) {
        std::printf("ratio cold/upnpc: %.2f, warm/upnpc -u: %.2f\n", cold.median() / upnpc.median(),
                    warm.median() / upnpcDirect.median());
    }
    return 0;
}
