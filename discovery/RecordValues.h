// Reading values out of server records and directory objects, which arrive as
// loosely typed JSON: a number may come as text, a flag as a number. These reads
// never fail; they give the fallback a lenient reader would give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"

namespace kova {

// The integer value of `value`: numbers (fractions truncated toward zero, clamped to
// the 64-bit range), booleans as 0/1, text by its leading decimal integer (optional
// blanks and sign first), anything else 0.
[[nodiscard]] long long integerValue(const Json& value);

// The integer value of object[key], or `fallback` when the object has no such key
// or holds null there.
[[nodiscard]] long long recordInteger(const Json& object, std::string_view key,
                                      long long fallback = 0);

// True when object[key] exists and is not null.
[[nodiscard]] bool recordHas(const Json& object, std::string_view key);

// object[key] when it is text, else none.
[[nodiscard]] std::optional<std::string> recordText(const Json& object, std::string_view key);

// object[key] when it is non-empty text, else none.
[[nodiscard]] std::optional<std::string> recordNonEmptyText(const Json& object,
                                                            std::string_view key);

// True when object[key] is the boolean true or a non-zero number.
[[nodiscard]] bool recordFlag(const Json& object, std::string_view key);

// The decimal text of a value as a record would print it: integers as digits,
// text as it is; other values none.
[[nodiscard]] std::optional<std::string> recordValueText(const Json& value);

}  // namespace kova
