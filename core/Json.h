// JSON values (nlohmann::json) and the two operations that must never throw:
// parsing outside input and serialising values that may not be representable.
//
// Every document the system reads goes through readJsonDocument (or parseJson), which
// bounds its size and nesting depth: copying, comparing and walking a value recurse
// once per level, so a hostile document of deeply nested arrays would otherwise
// overflow the stack long after it was "parsed".
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace kova {

using Json = nlohmann::json;

inline constexpr const char* kJsonErrorDomain = "JsonErrorDomain";

enum JsonErrorCode : long {
    kJsonErrorInvalid = 1,
    kJsonErrorTooLarge = 2,
    kJsonErrorTooDeep = 3,
};

// Bounds for one document. The defaults fit every document of this system with room
// to spare (the largest, a directory of 10,000 servers, is about 3 MB and 4 levels).
struct JsonLimits {
    std::size_t maxBytes = 32u * 1024 * 1024;
    // Arrays and objects inside each other; the top-level value counts as level 1.
    int maxDepth = 64;
};

// The parsed value, or an error in kJsonErrorDomain that says why not.
[[nodiscard]] Result<Json> readJsonDocument(std::string_view text, const JsonLimits& limits = {});

// The parsed value, or nothing for text that is not valid JSON or exceeds the limits.
std::optional<Json> parseJson(std::string_view text, const JsonLimits& limits = {});

// The serialised text (indent < 0: compact), or nothing when the value cannot be
// serialised: a string that is not valid UTF-8, a NaN or infinite number, or nesting
// deeper than readJsonDocument accepts by default (it could not be read back).
std::optional<std::string> serializeJson(const Json& value, int indent = -1);

// Typed reads that tolerate absent keys and other types.
const Json* jsonMember(const Json& object, std::string_view key);
std::optional<std::string> jsonString(const Json& object, std::string_view key);
std::optional<double> jsonNumber(const Json& object, std::string_view key);
std::optional<long long> jsonInteger(const Json& object, std::string_view key);
std::optional<bool> jsonBool(const Json& object, std::string_view key);

}  // namespace kova
