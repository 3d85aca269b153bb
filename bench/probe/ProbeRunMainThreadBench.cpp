// What a probe run costs the main queue: every result arriving, the live re-ranking,
// the final ranking, the snapshot and the log line, for 1,000 and 10,000 servers whose
// probes answer at once. The goal is growth in proportion to the list: 10,000 servers
// may cost at most 12 times what 1,000 cost in the same run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "app/AppDelegate.h"
#include "core/EventLoopMainQueue.h"
#include "discovery/ServerProber.h"
#include "discovery/ServerRecordReader.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"

namespace {

// Answers every probe at once, reachable, with figures that vary by port.
class InstantProbe final : public kova::HostProbe {
  public:
    kova::KOVAProbeResult probeHost(const std::string&, long port, std::int32_t,
                                    std::int32_t) const override {
        // Both figures follow from the port alone, so runs repeat exactly: port 1194 gives 34 and
        // 394, port 1200 gives 40 and 0.
        return {port % 90 + 10, port % 400, kova::KOVAProbeResult::kReachable};
    }
};

kova::ServerDirectory directory(int count) {
    kova::Json servers = kova::Json::array();
    for (int i = 0; i < count; ++i) {
        servers.push_back(
            {{"id", i + 1},
             {"name", "Server " + std::to_string(i + 1)},
             {"country", i % 3 ? "DE" : "NL"},
             {"host", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
             {"port", 1194 + i % 7},
             {"priority", i % 5}});
    }
    return *kova::readServerDirectory(kova::Json{{"servers", servers}}.dump());
}

// CPU time of the calling thread only: waiting in the queue and work done on other threads do not
// count.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keyed by server count. The library may call the benchmark several times while it settles the
// iteration count; each call overwrites its entry, so main() reads the last one.
std::map<int, double> gMainThreadSeconds;

void BM_ProbeRunMainThread(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char home[] = "/tmp/kova-probe-bench-XXXXXX";
    if (!mkdtemp(home)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    kova::EventLoopMainQueue queue;
    kova::MemoryUserDefaults defaults;
    kova::RecordingLog systemLog;
    kova::test::FakeStatusMenu menu;
    kova::test::ScriptedAlerts alerts;
    kova::test::RecordingMainWindow* window = nullptr;
    InstantProbe probe;
    kova::ServerProber prober(queue, probe);
    // Declared after the ports it is given, so it is destroyed before them.
    kova::AppDelegate app(kova::AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = kova::test::RecordingMainWindow::factoryInto(window),
        .dataHome = home,
        .prober = &prober,
    });
    app.showMainWindow();
    app.cachedDirectory = directory(count);
    // The first ranking happens outside the timed loop, so every timed run starts from a list
    // already ranked.
    app.rankAndPublishServers();

    double mainThread = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        app.refreshServerProbe();
        // This thread runs the queue's tasks itself, which is why its CPU time covers the work on
        // results. The condition is tested before the first task and after each one.
        if (!queue.runUntil([&] { return !app.probing; }, std::chrono::seconds(600))) {
            state.SkipWithError("probe run did not finish");
            break;
        }
        mainThread += threadCpuSeconds() - start;
    }
    gMainThreadSeconds[count] = mainThread / static_cast<double>(state.iterations());
    state.counters["main_thread_ms"] = gMainThreadSeconds[count] * 1e3;
    state.counters["results"] = static_cast<double>(app.probeResults.size());
    std::string cleanup = std::string(home) + "/KOVA";
    rmdir(cleanup.c_str());
    rmdir(home);
}
// Wall time decides how many iterations run; the figure to judge is the main_thread_ms counter,
// taken from the thread's CPU clock.
BENCHMARK(BM_ProbeRunMainThread)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter can leave one size out, and then there is no ratio to print. With 4.0 ms
    // and 44.0 ms the line ends in 11.0x, within the goal of 12. The ratio does not affect the
    // exit code.
    const auto small = gMainThreadSeconds.find(1000), large = gMainThreadSeconds.find(10000);
    if (small != gMainThreadSeconds.end() && large != gMainThreadSeconds.end()) {
        std::printf("main thread: 1,000 servers %.1f ms, 10,000 servers %.1f ms, ratio %.1fx\n",
                    small->second * 1e3, large->second * 1e3, large->second / small->second);
    }
    return 0;
}
