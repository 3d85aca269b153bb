// A probe run over 64 loopback responders that echo everything after a fixed delay,
// compared with the ideal schedule of 8 probes at a time. The responders are a separate
// kova-echo process, so the CPU time reported is the prober's own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/EventLoopMainQueue.h"
#include "discovery/GetaddrinfoResolver.h"
#include "discovery/ServerProber.h"
#include "discovery/UdpEchoProbe.h"

// Measures probing at three levels: a full run over many responders, a single probe, and the
// encoding and checking without any socket. The first two start kova-echo children, read the
// chosen ports from their output and send with the same secret and ballast the children were
// given. Children start before the timed loop and are ended by their owner's destructor after it.
// Reported next to the times are the fixed delay and, for the full run, the ideal duration, so the
// prober's own overhead can be read off.
extern char** environ;

namespace {

constexpr int kResponders = 64;
// Goes to the responders as their delay and into the ideal time, so both follow one value.
constexpr int kDelayMs = 20;

// kova-echo serving `count` ports, each with the given secret and ballast bound.
class EchoProcess {
  public:
    // Starts the child and returns once it has announced its ports. Errors are not thrown: ports()
    // is then shorter than count, which is what callers must test.
    EchoProcess(int count, std::int32_t secret, std::int32_t ballast) {
        std::vector<std::string> args = {KOVA_ECHO_PATH, "--delay-ms", std::to_string(kDelayMs)};
        for (int i = 0; i < count; ++i) {
            args.push_back("--port");
            // Port 0 lets the system pick a free port, so runs do not collide; an entry reads for
            // example "0:77:400".
            args.push_back("0:" + std::to_string(secret) + ":" + std::to_string(ballast));
        }
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change from here until the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Without this the parent would hold a write end itself, and reading would never meet end
        // of file if the child died early.
        close(out[1]);
        FILE* lines = fdopen(out[0], "r");
        char line[128];
        unsigned port = 0;
        // The count is tested before fgets, so no further read blocks once the last expected port
        // has arrived. End of file ends the loop early.
        while (static_cast<int>(ports_.size()) < count && lines &&
               std::fgets(line, sizeof line, lines)) {
            // Lines of another form are skipped.
            if (std::sscanf(line, "listening on 127.0.0.1:%u", &port) == 1) ports_.push_back(port);
        }
        // This also closes the descriptor under the stream.
        if (lines) std::fclose(lines);
    }
    ~EchoProcess() {
        // The test matters: kill with -1 would signal every process the user may signal. Waiting
        // afterwards reaps the child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::vector<unsigned>& ports() const { return ports_; }

  private:
    pid_t pid_ = -1;
    std::vector<unsigned> ports_;
};

void BM_ProbeRun(benchmark::State& state) {
    const auto secret = static_cast<std::int32_t>(state.range(0));
    const auto ballast = static_cast<std::int32_t>(state.range(1));
    // Responders per kova-echo process (each process serves its ports on one thread).
    const auto portsPerProcess = static_cast<int>(state.range(2));
    // Held by pointer because a growing vector would copy the objects, and destroying the old
    // copies would kill the running children.
    std::vector<std::unique_ptr<EchoProcess>> echoes;
    std::vector<kova::ProbeTarget> targets;
    // 64 ports per process gives one process, 8 gives eight.
    for (int i = 0; i < kResponders / portsPerProcess; ++i) {
        echoes.push_back(std::make_unique<EchoProcess>(portsPerProcess, secret, ballast));
        for (const unsigned port : echoes.back()->ports()) {
            targets.push_back(kova::ProbeTarget{
                .host = "127.0.0.1", .port = port, .secret = secret, .ballast = ballast});
        }
    }
    // One missing port is enough to stop here, as the ideal time and the per-probe figures assume
    // all 64.
    if (targets.size() != kResponders) {
        state.SkipWithError("kova-echo did not start");
        return;
    }
    const kova::GetaddrinfoResolver resolver;  // never asked: every host is an IP literal
    const kova::SystemClock clock;
    const kova::UdpEchoProbe probe(resolver, clock);
    kova::EventLoopMainQueue queue;

    double rttSum = 0;
    std::int64_t rttMax = 0, unreachable = 0, probes = 0;
    // std::clock adds up the CPU time of all threads of this process, and not that of the
    // responders.
    const auto cpuStart = std::clock();
    for (auto _ : state) {
        kova::ServerProber prober(queue, probe);
        std::optional<kova::ProbeResults> done;
        // The run reports through the callback, which stores a copy; the queue below has to run on
        // this thread for it to arrive.
        if (!prober.probeTargets(targets, nullptr, [&](const auto& r) { done = r; })) {
            state.SkipWithError("run refused");
            return;
        }
        queue.runUntil([&] { return done.has_value(); }, std::chrono::seconds(60));
        for (const auto& [key, result] : *done) {
            ++probes;
            // Failed probes are counted apart and kept out of the round-trip figures.
            if (result.reach != kova::KOVAProbeResult::kReachable) {
                ++unreachable;
                continue;
            }
            rttSum += static_cast<double>(result.rttMs);
            rttMax = std::max(rttMax, result.rttMs);
        }
    }
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double iterations = static_cast<double>(state.iterations());
    // Integer division rounds up to whole batches: (64 + 7) / 8 = 8, times 20 ms = 160 ms.
    const double idealMs = (kResponders + 7) / 8 * kDelayMs;
    state.counters["ideal_ms"] = idealMs;
    state.counters["process_cpu_ms"] = cpuSeconds * 1e3 / iterations;
    // Spreads the CPU time over runs and targets: 6.4 ms per run is 100 µs per probe.
    state.counters["cpu_us_per_probe"] = cpuSeconds * 1e6 / (iterations * kResponders);
    const double reachable = static_cast<double>(probes - unreachable);
    // -1 marks that nothing was reachable, instead of a division by zero.
    state.counters["rtt_mean_ms"] = reachable > 0 ? rttSum / reachable : -1;
    state.counters["rtt_max_ms"] = static_cast<double>(rttMax);
    state.counters["delay_ms"] = kDelayMs;
    state.counters["unreachable"] = static_cast<double>(unreachable);
}

// Plain probes, and probes with substitution and filler; responders in one process or
// spread over eight.
BENCHMARK(BM_ProbeRun)
    ->ArgNames({"secret", "ballast", "ports_per_process"})
    ->Args({0, 0, 64})
    ->Args({0, 0, 8})
    ->Args({77, 400, 64})
    ->Args({77, 400, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// One probe at a time against one responder: how long a probe takes beyond the delay.
void BM_SingleProbe(benchmark::State& state) {
    EchoProcess echo(1, 77, 400);
    if (echo.ports().size() != 1) {
        state.SkipWithError("kova-echo did not start");
        return;
    }
    const kova::GetaddrinfoResolver resolver;
    const kova::SystemClock clock;
    const kova::UdpEchoProbe probe(resolver, clock);
    std::int64_t rttMax = 0;
    for (auto _ : state) {
        // Calls the probe directly and gets its result back, with no prober or queue in between,
        // so scheduling plays no part in this time.
        const auto result =
            probe.probeHost("127.0.0.1", static_cast<long>(echo.ports()[0]), 77, 400);
        if (result.reach != kova::KOVAProbeResult::kReachable) state.SkipWithError("no echo");
        rttMax = std::max(rttMax, result.rttMs);
    }
    state.counters["rtt_max_ms"] = static_cast<double>(rttMax);
    state.counters["delay_ms"] = kDelayMs;
}
// A probe spends most of its time waiting, so wall time is the measure here too.
BENCHMARK(BM_SingleProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The computing part of one probe alone: 64 requests built and 64 replies checked.
void BM_ProbeCodecPerProbe(benchmark::State& state) {
    const auto keys = kova::probeKeys(77, 400, 60000000, kova::kBuildProbeConstants);
    // One fixed nonce for the prepared replies and for the check in the loop; with a different one
    // the replies would not belong to the probe.
    const kova::ProbeNonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<std::vector<std::uint8_t>> replies;
    for (std::uint16_t sequence = 0; sequence < kova::kProbeBurst; ++sequence) {
        auto request = kova::probeRequest(keys, nonce, sequence);
        // Makes a valid reply out of a request. The type byte has to change first, because the tag
        // in the last 8 bytes is computed over everything before it.
        request[0] = kova::kEchoReply;
        const auto tag = kova::probeTag(keys, std::span(request.data(), request.size() - 8));
        std::copy(tag.begin(), tag.end(), request.end() - 8);
        replies.push_back(*kova::probeToWire(keys, request));
    }
    for (auto _ : state) {
        // Derived inside the loop on purpose of the measure: each iteration stands for one whole
        // probe, key derivation included.
        const auto perProbe = kova::probeKeys(77, 400, 60000000, kova::kBuildProbeConstants);
        std::size_t accepted = 0;
        for (std::uint16_t sequence = 0; sequence < kova::kProbeBurst; ++sequence) {
            auto wire = kova::probeToWire(perProbe, kova::probeRequest(perProbe, nonce, sequence));
            // The encoded request is not sent anywhere, so without this the compiler could drop
            // the work.
            benchmark::DoNotOptimize(wire);
            const auto plain =
                kova::probeFromWire(perProbe, replies[sequence], kova::kProbeReplyMinSize);
            accepted += kova::acceptProbeReply(perProbe, *plain, nonce).has_value();
        }
        // Every prepared reply must be accepted; otherwise the loop would be timing an early
        // rejection.
        if (accepted != kova::kProbeBurst) state.SkipWithError("reply rejected");
    }
}
BENCHMARK(BM_ProbeCodecPerProbe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
