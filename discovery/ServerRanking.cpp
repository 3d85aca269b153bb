/*
 * Sorts servers by tier, priority and directory position, then copies them in that order and
 * attaches the probe result found under each record's key. The access class is derived from the
 * same result. The preselection walks the ranked list, so it follows this order and uses the reach
 * set here.
 */
#include "discovery/ServerRanking.h"

#include <algorithm>
#include <vector>

namespace kova {

namespace {

// Personal is tested first, so a record that is both personal and censored ranks in the first
// tier.
int tierOf(const ServerRecord& record) {
    if (record->personal) return 0;
    if (record->censored) return 2;
    return 1;
}

}  // namespace

AccessClass accessClassFor(const std::optional<KOVAProbeResult>& result) {
    if (!result) return AccessClass::Unmeasured;
    if (result->reach == KOVAProbeResult::kUnreachable) return AccessClass::Unreachable;
    if (result->reach == KOVAProbeResult::kNotAttempted || result->speedKBps < 0)
        return AccessClass::Unmeasured;
    // Speeds are whole numbers: 180 and up is Good, 50 to 179 Fair, 0 to 49 Weak.
    if (result->speedKBps > 179) return AccessClass::Good;
    if (result->speedKBps >= 50) return AccessClass::Fair;
    return AccessClass::Weak;
}

ServerList KOVARankServers(const ServerList& servers, const ProbeResults& results) {
    struct SortKey {
        int tier;
        long long priority;
        std::size_t order;  // position in the directory, so ties keep directory order
    };
    std::vector<SortKey> keys;
    keys.reserve(servers.size());
    // keys.size() is read before the push, so it numbers the records 0, 1, 2 and so on.
    for (const ServerRecord& record : servers)
        keys.push_back({tierOf(record), record->priority, keys.size()});
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        if (a.priority != b.priority) return a.priority < b.priority;
        // std::sort is not stable, so this last comparison is what keeps ties in directory order.
        return a.order < b.order;
    });

    ServerList ranked;
    ranked.reserve(servers.size());
    for (const SortKey& k : keys) {
        ServerRecord& copy = ranked.emplace_back(servers[k.order]);
        std::optional<KOVAProbeResult> result;
        if (const auto& key = copy.probeKey()) {
            if (auto it = results.find(*key); it != results.end()) result = it->second;
        }
        // Without a result the figures are reset, so none carried over from the input remain.
        copy.rtt = result ? result->rttMs : -1;
        copy.speed = result ? result->speedKBps : -1;
        copy.reach = result ? result->reach : KOVAProbeResult::kNotAttempted;
        copy.access = accessClassFor(result);
    }
    return ranked;
}

std::optional<ServerRecord> KOVAPreselectedServer(const ServerList& ranked) {
    if (ranked.empty()) return std::nullopt;
    for (const auto& record : ranked) {
        // A record that was not probed also qualifies; only a failed probe rules one out.
        if (record.reach != KOVAProbeResult::kUnreachable) return record;
    }
    return ranked.front();
}

}  // namespace kova
