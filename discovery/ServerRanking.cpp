#include "discovery/ServerRanking.h"

#include <algorithm>
#include <vector>

#include "discovery/RecordValues.h"

namespace kova {

namespace {

constexpr long long kAbsentPriority = 999;

int tierOf(const Json& record) {
    if (recordFlag(record, "personal")) return 0;
    if (recordFlag(record, "censored")) return 2;
    return 1;
}

// `key` is scratch space shared across records so that keying a long list does not
// allocate once per record.
std::optional<KOVAProbeResult> resultFor(const Json& record, const ProbeResults& results,
                                         std::string& key) {
    if (!keyForServer(record, key)) return std::nullopt;
    auto it = results.find(key);
    if (it == results.end()) return std::nullopt;
    return it->second;
}

}  // namespace

AccessClass accessClassFor(const std::optional<KOVAProbeResult>& result) {
    if (!result) return AccessClass::Unmeasured;
    if (result->reach == KOVAProbeResult::kUnreachable) return AccessClass::Unreachable;
    if (result->reach == KOVAProbeResult::kNotAttempted || result->speedKBps < 0)
        return AccessClass::Unmeasured;
    if (result->speedKBps > 179) return AccessClass::Good;
    if (result->speedKBps >= 50) return AccessClass::Fair;
    return AccessClass::Weak;
}

Json KOVARankServers(const Json& servers, const ProbeResults& results) {
    if (!servers.is_array() || servers.empty()) return Json::array();
    const auto& records = servers.get_ref<const Json::array_t&>();

    struct SortKey {
        int tier;
        long long priority;
        std::size_t order;  // position in the directory, so ties keep directory order
    };
    // One pass in directory order copies each record once and reads everything the
    // ranking needs from the fresh copy while it is still in cache; the sort then moves
    // positions, not records.
    std::vector<Json> copies;
    copies.reserve(records.size());
    std::vector<SortKey> keys;
    keys.reserve(records.size());
    std::string probeKey;
    for (const Json& record : records) {
        Json& copy = copies.emplace_back(record);
        keys.push_back(
            {tierOf(copy), recordInteger(copy, "priority", kAbsentPriority), keys.size()});
        // A non-object entry cannot carry annotations; it is ranked as it is.
        if (!copy.is_object()) continue;
        const auto result = resultFor(copy, results, probeKey);
        copy["rtt"] = result ? result->rttMs : -1;
        copy["speed"] = result ? result->speedKBps : -1;
        copy["reach"] = result ? result->reach : 0;
        copy["access"] = static_cast<int>(accessClassFor(result));
    }
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.order < b.order;
    });

    Json ranked = Json::array();
    auto& out = ranked.get_ref<Json::array_t&>();
    out.reserve(copies.size());
    for (const SortKey& k : keys) out.push_back(std::move(copies[k.order]));
    return ranked;
}

std::optional<Json> KOVAPreselectedServer(const Json& ranked) {
    if (!ranked.is_array() || ranked.empty()) return std::nullopt;
    for (const auto& record : ranked) {
        if (recordInteger(record, "reach") != KOVAProbeResult::kUnreachable) return record;
    }
    return ranked.front();
}

}  // namespace kova
