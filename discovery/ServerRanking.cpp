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

std::optional<KOVAProbeResult> resultFor(const Json& record, const ProbeResults& results) {
    auto target = targetForServer(record);
    if (!target) return std::nullopt;
    auto it = results.find(keyForTarget(*target));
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

    struct Entry {
        Json record;
        int tier;
        long long priority;
        std::size_t order;  // position in the directory, so ties keep directory order
    };
    std::vector<Entry> entries;
    entries.reserve(servers.size());
    for (const auto& server : servers) {
        Json copy = server;
        auto result = resultFor(server, results);
        // A non-object entry cannot carry annotations; it is ranked as it is.
        if (copy.is_object()) {
            copy["rtt"] = result ? result->rttMs : -1;
            copy["speed"] = result ? result->speedKBps : -1;
            copy["reach"] = result ? result->reach : 0;
            copy["access"] = static_cast<int>(accessClassFor(result));
        }
        entries.push_back({std::move(copy), tierOf(server),
                           recordInteger(server, "priority", kAbsentPriority), entries.size()});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.order < b.order;
    });

    Json ranked = Json::array();
    for (auto& e : entries) ranked.push_back(std::move(e.record));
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
