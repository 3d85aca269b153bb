// JSON values (nlohmann::json) and the two operations that must never throw:
// parsing outside input and serialising values that may not be representable.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

using Json = nlohmann::json;

// The parsed value, or nothing for text that is not valid JSON.
std::optional<Json> parseJson(std::string_view text);

// The serialised text (indent < 0: compact), or nothing when the value cannot be
// serialised: a string that is not valid UTF-8, or a NaN or infinite number.
std::optional<std::string> serializeJson(const Json& value, int indent = -1);

// Typed reads that tolerate absent keys and other types.
const Json* jsonMember(const Json& object, std::string_view key);
std::optional<std::string> jsonString(const Json& object, std::string_view key);
std::optional<double> jsonNumber(const Json& object, std::string_view key);
std::optional<long long> jsonInteger(const Json& object, std::string_view key);
std::optional<bool> jsonBool(const Json& object, std::string_view key);

}  // namespace kova
