/*
 * Reduces replies and errors to simple values, with malformed or absent input becoming nothing or
 * false.
 */
#include "api/APIReplies.h"

#include <cstdio>

namespace kova::api_replies {

std::optional<Json> object(const std::string& body) {
    auto value = parseJson(body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::string httpStatusText(long status) {
    // Even a 20-character 64-bit value needs just 26 bytes with "HTTP " and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "HTTP %ld", status);
    return text;
}

bool flag(const Json& object, const char* key) {
    const Json* value = jsonMember(object, key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    // Text such as "true" is not a flag.
    return false;
}

bool isUtf8(const std::string& text) {
    // Serialising does the check, since JSON text must be UTF-8.
    return serializeJson(Json(text)).has_value();
}

std::string describe(const Error& error) {
    return error.message.empty() ? std::string("network error") : error.message;
}

void completeLater(MainQueue& queue, Task task) {
    queue.post(std::move(task));
}

}  // namespace kova::api_replies
