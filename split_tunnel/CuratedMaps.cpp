#include "split_tunnel/CuratedMaps.h"

#include <unordered_set>

#include "split_tunnel/EntryText.h"

namespace kova {
namespace {

const std::vector<std::string>* findIn(const CuratedIndex* map, std::string_view host) {
    if (map == nullptr || map->empty()) return nullptr;
    // The host itself, then what follows each ".": exactly the keys for which the host
    // equals the key or ends with "." and the key.
    for (std::string_view rest = host;;) {
        if (auto it = map->find(rest); it != map->end()) return &it->second;
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return nullptr;
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace

CuratedIndex curatedIndexFromMap(const Json& map) {
    CuratedIndex index;
    if (!map.is_object()) return index;
    index.reserve(map.size());
    for (const auto& [key, value] : map.items()) {
        if (!value.is_array()) continue;
        std::vector<std::string> cidrs;
        std::unordered_set<std::string_view> seen;
        for (const Json& element : value) {
            if (!element.is_string()) continue;
            const std::string& cidr = element.get_ref<const std::string&>();
            if (seen.insert(cidr).second) cidrs.push_back(cidr);
        }
        if (!cidrs.empty()) index.emplace(key, std::move(cidrs));
    }
    return index;
}

const char* curatedMapKey(CuratedList list) {
    return list == CuratedList::Only ? "CuratedSitesMapWhite" : "CuratedSitesMap";
}

const std::vector<std::string>* curatedCIDRsForHost(const CuratedSnapshot& maps,
                                                    std::string_view host) {
    if ((!maps.bypass || maps.bypass->empty()) && (!maps.only || maps.only->empty())) {
        return nullptr;
    }
    const std::string lower = lowercasedHost(host);
    if (auto* found = findIn(maps.bypass.get(), lower)) return found;
    return findIn(maps.only.get(), lower);
}

std::shared_ptr<const CuratedIndex> CuratedMaps::loadCuratedMap(CuratedList list) {
    const auto slot = static_cast<int>(list);
    {
        std::lock_guard lock(mutex_);
        if (maps_[slot]) return maps_[slot];
    }
    // Built outside the lock: a large stored map takes a while.
    auto stored = defaults_.object(curatedMapKey(list));
    auto loaded = std::make_shared<const CuratedIndex>(stored ? curatedIndexFromMap(*stored)
                                                              : CuratedIndex{});
    std::lock_guard lock(mutex_);
    if (!maps_[slot]) maps_[slot] = std::move(loaded);  // a fetched map may have come first
    return maps_[slot];
}

CuratedSnapshot CuratedMaps::snapshot() {
    return CuratedSnapshot{loadCuratedMap(CuratedList::Bypass), loadCuratedMap(CuratedList::Only)};
}

void CuratedMaps::replace(CuratedList list, std::shared_ptr<const CuratedIndex> index) {
    std::lock_guard lock(mutex_);
    maps_[static_cast<int>(list)] = std::move(index);
}

}  // namespace kova
