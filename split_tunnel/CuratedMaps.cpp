#include "split_tunnel/CuratedMaps.h"

#include <algorithm>

#include "split_tunnel/EntryText.h"

namespace kova {
namespace {

const std::vector<std::string>* findIn(const CuratedIndex* map, std::string_view host) {
    if (map == nullptr || map->empty()) return nullptr;
    // The host itself, then what follows each ".": exactly the keys for which the host
    // equals the key or ends with "." and the key. Suffixes longer than every key are
    // skipped in one step, so a long line costs its length once, not once per label.
    std::string_view rest = host;
    if (rest.size() > map->longestDomain()) {
        const std::size_t from = rest.size() - map->longestDomain();
        const auto dot = rest.find('.', from - 1);
        if (dot == std::string_view::npos) return nullptr;
        rest.remove_prefix(dot + 1);
    }
    for (;;) {
        if (const auto* ranges = map->find(rest)) return ranges;
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return nullptr;
        rest.remove_prefix(dot + 1);
    }
}

// Lower-cases ASCII text into `out`; false when the text is not all ASCII.
bool lowercaseAscii(std::string_view text, char* out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) return false;
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return true;
}

}  // namespace

CuratedIndex::CuratedIndex(const Json& map) : slots_(map.is_object() ? map.size() : 0) {
    if (!map.is_object()) return;
    domains_.reserve(map.size());
    ranges_.reserve(map.size());
    std::vector<std::uint64_t> hashes;
    hashes.reserve(map.size());
    for (const auto& [key, value] : map.items()) {
        if (!value.is_array()) continue;
        OrderedTextSet cidrs;
        for (const Json& element : value) {
            if (element.is_string()) cidrs.add(element.get_ref<const std::string&>());
        }
        auto list = cidrs.take();
        if (list.empty()) continue;
        // Object keys are unique, so every domain is new here.
        hashes.push_back(hashText(key));
        longestDomain_ = std::max(longestDomain_, key.size());
        domains_.push_back(key);
        ranges_.push_back(std::move(list));
        slots_.insert(hashes.back(), static_cast<std::uint32_t>(domains_.size() - 1),
                      [&hashes](std::uint32_t i) { return hashes[i]; });
    }
}

const std::vector<std::string>* CuratedIndex::find(std::string_view domain) const {
    if (domains_.empty()) return nullptr;
    auto at = slots_.find(domain, hashText(domain),
                          [this](std::uint32_t i) -> std::string_view { return domains_[i]; });
    return at ? &ranges_[*at] : nullptr;
}

CuratedIndex curatedIndexFromMap(const Json& map) {
    return CuratedIndex(map);
}

const char* curatedMapKey(CuratedList list) {
    return list == CuratedList::Only ? "CuratedSitesMapWhite" : "CuratedSitesMap";
}

const std::vector<std::string>* curatedCIDRsForHost(const CuratedSnapshot& maps,
                                                    std::string_view host) {
    if ((!maps.bypass || maps.bypass->empty()) && (!maps.only || maps.only->empty())) {
        return nullptr;
    }
    // Most hosts are short ASCII names: lower-cased on the stack.
    char buffer[256];
    std::string owned;
    std::string_view lower;
    if (host.size() <= sizeof(buffer) && lowercaseAscii(host, buffer)) {
        lower = std::string_view(buffer, host.size());
    } else {
        owned = lowercasedHost(host);
        lower = owned;
    }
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
