// Adopting a directory end to end: unscramble the payload, parse the JSON, rank the
// servers with a probe result for each. Each stage is also timed alone so the
// dominant one is visible.
#include <benchmark/benchmark.h>

#include <string>

#include "discovery/Kven.h"
#include "discovery/ProbeResult.h"
#include "discovery/ServerRanking.h"
#include "discovery/ServerRecordReader.h"

namespace {

// Builds made-up server directories of two sizes and times each step of adopting one, together and
// alone. This function makes the JSON tree, and Input derives the scrambled payload, the parsed
// servers and a probe result for each from it. The benchmarks share these inputs without changing
// them, so the figures for different stages describe the same data. All fields follow from the
// index, so every run ranks the same servers.
kova::Json directory(int count) {
    kova::Json servers = kova::Json::array();
    for (int i = 0; i < count; ++i) {
        std::string host = "10." + std::to_string(i / 65536) + "." +
                           std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
        servers.push_back({{"id", i + 1},
                           {"name", "Server " + std::to_string(i + 1)},
                           {"country", i % 3 ? "DE" : "NL"},
                           {"host", host},
                           {"host6", "2001:db8::" + std::to_string(i)},
                           {"port", 1984},
                           {"proto", {"udp", "udp6"}},
                           {"priority", i % 7},
                           {"personal", i == count - 1},
                           {"censored", i % 50 == 0},
                           {"secret", i % 4 ? 0 : 1337},
                           {"ballast", 64},
                           {"exit_ipv4", host},
                           {"load", i % 100}});
    }
    return {{"updated", "2025-01-15T09:30:00.000Z"}, {"diagnostics", true}, {"servers", servers}};
}

kova::ProbeResults results(const kova::ServerList& servers) {
    kova::ProbeResults out;
    long i = 0;
    for (const auto& s : servers) {
        // The numbers vary with the index so that the ranking has something to sort. Server 9 gets
        // 29, 103 and 3, while server 10 gets 30, 110 and 1.
        out[*s.probeKey()] = {20 + i % 80, 40 + (i * 7) % 300, i % 9 ? 1 : 3};
        ++i;
    }
    return out;
}

// Members are initialised in the order they are declared, and each later one is computed from an
// earlier one, so plain must stay first and probes must stay after servers.
struct Input {
    explicit Input(int count)
        : plain(directory(count)),
          payload(kova::kova_encryptProfile(plain.dump())),
          servers(kova::serverListFromJson(plain["servers"])),
          probes(results(servers)) {}
    kova::Json plain;
    std::string payload;
    kova::ServerList servers;
    kova::ProbeResults probes;
};

const Input& input(int count) {
    // Both sizes are built on the first call, whichever is asked for. Any count other than 1000
    // gets the large one.
    static const Input small(1000), large(10000);
    return count == 1000 ? small : large;
}

// What adopting a fetched directory costs: unscramble, read the records, rank them.
void BM_ParseAndRank(benchmark::State& state) {
    // Fetched before the loop, so building the data is not timed.
    const Input& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto dir = kova::kova_decryptAndParseDirectory(in.payload);
        auto ranked = kova::KOVARankServers(dir->servers, in.probes);
        benchmark::DoNotOptimize(ranked);
    }
    // The rate counts bytes of scrambled payload, not of the JSON text inside it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.payload.size()));
}

void BM_KvenDecode(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(kova::kova_decryptProfile(in.payload));
}

// The yardstick: the general JSON reader building a tree of the same text.
void BM_JsonParse(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    // Unscrambled once outside the loop, which leaves only the parsing in the figure.
    std::string text = kova::kova_decryptProfile(in.payload);
    for (auto _ : state) benchmark::DoNotOptimize(kova::parseJson(text));
}

// Reads the same text straight into server records, for comparison with the general tree above.
void BM_ReadRecords(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    std::string text = kova::kova_decryptProfile(in.payload);
    for (auto _ : state) benchmark::DoNotOptimize(kova::readServerDirectory(text));
}

void BM_Rank(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(kova::KOVARankServers(in.servers, in.probes));
}

// Each Arg reaches the benchmark as range(0) and selects the directory size.
BENCHMARK(BM_ParseAndRank)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvenDecode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecords)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rank)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
