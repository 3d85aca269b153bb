// Small readers shared by the endpoint operations: reply bodies as JSON objects, the
// texts of their errors, and the values the replies carry.
#pragma once

#include <optional>
#include <string>

#include "api/HttpTransport.h"
#include "core/Error.h"
#include "core/Json.h"
#include "core/MainQueue.h"

namespace kova::api_replies {

// The body parsed as a JSON object, or nothing.
[[nodiscard]] std::optional<Json> object(const std::string& body);

// "HTTP <status>".
[[nodiscard]] std::string httpStatusText(long status);

// True for a JSON boolean true or a non-zero number, the way a flag is read.
[[nodiscard]] bool flag(const Json& object, const char* key);

// True when `text` is valid UTF-8.
[[nodiscard]] bool isUtf8(const std::string& text);

// The transport error's own description, or "network error" when it has none.
[[nodiscard]] std::string describe(const Error& error);

// Runs `task` on the main queue later, never from within the current call.
void completeLater(MainQueue& queue, Task task);

}  // namespace kova::api_replies
