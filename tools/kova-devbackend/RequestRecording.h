// How served requests are kept for tests and for /debug/requests: secrets redacted,
// bytes that are not UTF-8 escaped (so the records always serialise), bodies cut
// short, and only the most recent requests kept (see RecordingLimits).
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "core/Json.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace kova::devbackend {

inline constexpr const char* kRedacted = "[redacted]";

// `text` with every byte that is not part of a valid UTF-8 sequence written as "\xNN".
[[nodiscard]] std::string escapeNonUtf8(std::string_view text);

[[nodiscard]] RecordedRequest recordRequest(const httplib::Request& req,
                                            const RecordingLimits& limits);

[[nodiscard]] Json requestJson(const RecordedRequest& request);

}  // namespace kova::devbackend
