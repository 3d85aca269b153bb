/*
 * Takes a payload apart into a lookup map and recommended domains for each of the two site lists.
 * curatedListsFromPayload picks the two source objects and passes each through buildMapFromSites,
 * which fills both in one loop; recommendedForMode then works on that result alone. A malformed
 * record costs only itself, not the rest of the payload.
 */
#include "split_tunnel/CuratedPayload.h"

#include <algorithm>

#include "split_tunnel/EntryText.h"
#include "split_tunnel/SplitModeKeys.h"

namespace kova {

Json buildMapFromSites(const Json& sites, std::vector<std::string>& recommended) {
    Json map = Json::object();
    if (!sites.is_object()) return map;
    for (const auto& [domain, record] : sites.items()) {
        if (!record.is_object()) continue;
        const Json* cidrs = jsonMember(record, "cidrs");
        if (cidrs == nullptr || !cidrs->is_array() || cidrs->empty()) continue;
        // Keys that differ only in case share one entry: the later of "A.com" and "a.com" replaces
        // the earlier ranges, though both spellings may be recommended.
        map[lowercasedHost(domain)] = *cidrs;
        if (jsonBool(record, "recommended").value_or(false)) recommended.push_back(domain);
    }
    return map;
}

std::optional<CuratedPayloadLists> curatedListsFromPayload(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    // Null is not an object, so an absent list becomes an empty map without a special case.
    static const Json kNone;
    const Json* bypass = &kNone;
    const Json* only = &kNone;
    if (const Json* lists = jsonMember(payload, "lists"); lists && lists->is_object()) {
        if (const Json* black = jsonMember(*lists, "black")) bypass = black;
        if (const Json* white = jsonMember(*lists, "white")) only = white;
    } else if (const Json* sites = jsonMember(payload, "sites")) {
        bypass = sites;
    }
    CuratedPayloadLists out;
    out.bypassMap = buildMapFromSites(*bypass, out.bypassRecommended);
    out.onlyMap = buildMapFromSites(*only, out.onlyRecommended);
    return out;
}

std::optional<std::vector<std::string>> recommendedForMode(const CuratedPayloadLists& lists,
                                                           long long mode) {
    // A copy, so sorting leaves the caller's lists in their own order.
    auto domains = mode == kSplitModeOnly ? lists.onlyRecommended : lists.bypassRecommended;
    if (domains.empty()) return std::nullopt;
    std::sort(domains.begin(), domains.end());
    return domains;
}

}  // namespace kova
