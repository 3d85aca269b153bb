// Curated lookups at scale: 10,000 list entries against 100,000 curated keys, no name
// lookups (every name is curated or a literal). Goals: at most 0.55 µs per host lookup
// and 20 ms for resolving the whole text.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "split_tunnel/EntryResolution.h"

namespace kova {
namespace {

constexpr int kCuratedKeys = 100000;
constexpr int kEntries = 10000;

// Fails every lookup at once: a name that reached it would show up as a missing route,
// not as time spent.
class NoResolver final : public AddressResolver {
  public:
    std::optional<std::vector<ResolvedAddress>> lookup(const std::string&, int) const override {
        return std::nullopt;
    }
};

std::string cidrFor(int i) {
    return std::to_string(10 + i % 200) + "." + std::to_string((i / 200) % 256) + "." +
           std::to_string(i % 256) + ".0/24";
}

// 90,000 keys for the bypass list, 10,000 for the only list.
const CuratedSnapshot& curated() {
    static const CuratedSnapshot maps = [] {
        Json bypass = Json::object();
        Json only = Json::object();
        for (int i = 0; i < kCuratedKeys; ++i) {
            Json& map = i % 10 == 9 ? only : bypass;
            map["site" + std::to_string(i) + ".example" + std::to_string(i % 37) + ".com"] =
                Json::array({cidrFor(i), cidrFor(i + 1)});
        }
        return CuratedSnapshot{std::make_shared<const CuratedIndex>(curatedIndexFromMap(bypass)),
                               std::make_shared<const CuratedIndex>(curatedIndexFromMap(only))};
    }();
    return maps;
}

// Hosts as users type them: subdomains several labels deep, some in capitals, some
// keys themselves; one in ten an address literal.
std::vector<std::string> entryHosts() {
    std::vector<std::string> hosts;
    for (int e = 0; e < kEntries; ++e) {
        const int i = (e * 7919) % kCuratedKeys;
        const std::string key =
            "site" + std::to_string(i) + ".example" + std::to_string(i % 37) + ".com";
        switch (e % 10) {
            case 0:
                hosts.push_back("198.51." + std::to_string(e % 256) + ".7");
                break;
            case 1:
                hosts.push_back(key);
                break;
            case 2:
                hosts.push_back("WWW." + key);
                break;
            default:
                hosts.push_back("a.b.mail." + key);
                break;
        }
    }
    return hosts;
}

void BM_CuratedHostLookup(benchmark::State& state) {
    const auto& maps = curated();
    std::vector<std::string> hosts;
    for (auto& host : entryHosts()) {
        if (host.find(".com") != std::string::npos) hosts.push_back(std::move(host));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(curatedCIDRsForHost(maps, hosts[next]));
        if (++next == hosts.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CuratedHostLookup);

// One entry line of 128 KiB made of one-letter labels: the suffixes longer than
// every key are passed over at once.
void BM_CuratedLookupOfALongDottedLine(benchmark::State& state) {
    const auto& maps = curated();
    std::string host;
    while (host.size() < 128 * 1024) host += "a.";
    host += "site7.example7.com";
    for (auto _ : state) benchmark::DoNotOptimize(curatedCIDRsForHost(maps, host));
}
BENCHMARK(BM_CuratedLookupOfALongDottedLine)->Unit(benchmark::kMicrosecond);

void BM_ResolveWholeText(benchmark::State& state) {
    const auto& maps = curated();
    std::string text = "# my sites\n";
    for (const auto& host : entryHosts()) text += host + "\n";
    NoResolver resolver;
    EntryResolver entries(resolver);
    std::size_t routes = 0;
    for (auto _ : state) {
        auto cidrs = entries.resolveEntriesToCIDRs(text, maps);
        routes = cidrs.size();
        benchmark::DoNotOptimize(cidrs);
    }
    state.counters["routes"] = static_cast<double>(routes);
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ResolveWholeText)->Unit(benchmark::kMillisecond);

// Taking a stored 100,000-key map into the lookup index (first use, or a fetched payload).
void BM_IndexCuratedMap(benchmark::State& state) {
    Json map = Json::object();
    for (int i = 0; i < kCuratedKeys; ++i) {
        map["site" + std::to_string(i) + ".example.com"] = Json::array({cidrFor(i)});
    }
    for (auto _ : state) benchmark::DoNotOptimize(curatedIndexFromMap(map));
}
BENCHMARK(BM_IndexCuratedMap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova

BENCHMARK_MAIN();
