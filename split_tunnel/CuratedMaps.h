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
#include <vector>

#include "core/Json.h"
#include "core/UserDefaults.h"
#include "split_tunnel/StringTable.h"

namespace kova {

// Domain to its ranges: the string elements of the stored array, duplicates dropped.
// Domains whose array holds no string are left out, as a lookup would pass them over.
// Immutable once built; any number of threads may read it.
class CuratedIndex {
  public:
    CuratedIndex() = default;
    explicit CuratedIndex(const Json& map);

    [[nodiscard]] const std::vector<std::string>* find(std::string_view domain) const;
    [[nodiscard]] std::size_t size() const { return domains_.size(); }
    [[nodiscard]] bool empty() const { return domains_.empty(); }
    // The length of the longest domain: no longer suffix of a host can match.
    [[nodiscard]] std::size_t longestDomain() const { return longestDomain_; }

  private:
    std::vector<std::string> domains_;
    std::size_t longestDomain_ = 0;
    std::vector<std::vector<std::string>> ranges_;
    TextSlots slots_;
};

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
