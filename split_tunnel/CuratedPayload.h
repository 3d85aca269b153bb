// The curated payload that the backend publishes at "/bypass/curated", taken apart into
// the two lists' maps and recommended domains. Pure functions: callable on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace kova {

// Lower-cased domain to its "cidrs" array (unchanged) for every site with a string key,
// an object record and a non-empty "cidrs" array; appends the key, as written, of each
// such site whose "recommended" is true to `recommended`. Not an object: an empty map.
[[nodiscard]] Json buildMapFromSites(const Json& sites, std::vector<std::string>& recommended);

struct CuratedPayloadLists {
    Json bypassMap = Json::object();
    Json onlyMap = Json::object();
    std::vector<std::string> bypassRecommended;
    std::vector<std::string> onlyRecommended;
};

// The two lists of a payload: "lists"."black" and "lists"."white" when "lists" is an
// object, else "sites" as the bypass list. Nothing when the payload is not an object.
[[nodiscard]] std::optional<CuratedPayloadLists> curatedListsFromPayload(const Json& payload);

// The recommended domains of one list for `mode` (the only list for 2, else the bypass
// list), sorted by byte comparison; nothing when there are none.
[[nodiscard]] std::optional<std::vector<std::string>> recommendedForMode(
    const CuratedPayloadLists& lists, long long mode);

}  // namespace kova
