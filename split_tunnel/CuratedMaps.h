// The two curated site maps (bypass list, only list): lower-case domain to address
// ranges, as the backend publishes them.
//
// Threading: the maps are shared between the main queue and the worker that parses a
// fetched payload. Every replacement and every read goes through one lock, and readers
// hold an immutable snapshot, so they see the old map or the new one whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Json.h"
#include "core/UserDefaults.h"

namespace kova {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Domain to its ranges: the string elements of the stored array, duplicates dropped.
// Domains whose array holds no string are left out, as a lookup would pass them over.
using CuratedIndex =
    std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>>;

[[nodiscard]] CuratedIndex curatedIndexFromMap(const Json& map);

enum class CuratedList { Bypass = 0, Only = 1 };

// "CuratedSitesMap" or "CuratedSitesMapWhite".
[[nodiscard]] const char* curatedMapKey(CuratedList list);

// Both maps as they were at one moment.
struct CuratedSnapshot {
    std::shared_ptr<const CuratedIndex> bypass;
    std::shared_ptr<const CuratedIndex> only;
};

// The ranges of the first key that matches `host` (lower-cased): the host itself or a
// parent domain (mail.example.com matches example.com, never notexample.com), the more
// specific key first, the bypass map before the only map. Nothing when none matches.
// Looks up one hash per label suffix; never scans the keys.
[[nodiscard]] const std::vector<std::string>* curatedCIDRsForHost(const CuratedSnapshot& maps,
                                                                  std::string_view host);

class CuratedMaps {
  public:
    explicit CuratedMaps(UserDefaults& defaults) : defaults_(defaults) {}

    // Main queue: the cached map, read from the user defaults on first use (a stored
    // value that is not an object counts as empty).
    std::shared_ptr<const CuratedIndex> loadCuratedMap(CuratedList list);
    // Main queue: both maps, loaded if needed.
    [[nodiscard]] CuratedSnapshot snapshot();

    // Any thread: the in-memory copy of one map becomes `index`.
    void replace(CuratedList list, std::shared_ptr<const CuratedIndex> index);

  private:
    UserDefaults& defaults_;
    std::mutex mutex_;
    std::shared_ptr<const CuratedIndex> maps_[2];
};

}  // namespace kova
