/*
 * Turns received frame bodies into typed messages and typed messages into frames. Parsing goes
 * from cheap to costly: size, then bracket depth on the raw text, then the JSON itself, then the
 * exact fields of the message's kind. The first check that fails ends it with an error naming the
 * reason, so a caller gets a complete message or none. Encoding builds the same field names that
 * parsing expects.
 */
#include "ipc/Message.h"

#include "ipc/Frame.h"

namespace kova::ipc {

namespace {

// Every refusal has code 0, so callers can tell the reasons apart by the text alone.
Error refused(const std::string& why) {
    return Error{std::string(kMessageErrorDomain), 0, why};
}

// Counts bracket depth outside strings; nlohmann parses deep input fine, but
// recursive walks over the value afterwards would not.
bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside strings do not count: {"a":"[["} has depth 1. The character after a
        // backslash is skipped, so an escaped quote does not end the string, while the quote after
        // a pair of backslashes does.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 32nd open level passes and the 33rd is refused.
            if (++depth > kMaxNestingDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool validOperationName(const std::string& name) {
    if (name.empty() || name.size() > kMaxOperationNameBytes) return false;
    for (char c : name) {
        // Spelled-out ASCII ranges keep the result independent of the locale. Dots, dashes, spaces
        // and bytes above 127 are refused.
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::uint64_t> readId(const Json& object) {
    const Json* id = jsonMember(object, "id");
    // Takes 7 but not -7, 7.0 or "7", so get() below never converts a sign or a fraction away.
    if (!id || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint64_t>();
}

std::optional<std::string> readOperation(const Json& object) {
    const Json* op = jsonMember(object, "op");
    if (!op || !op->is_string()) return std::nullopt;
    auto name = op->get<std::string>();
    if (!validOperationName(name)) return std::nullopt;
    return name;
}

const Json* readObject(const Json& object, std::string_view key) {
    const Json* v = jsonMember(object, key);
    return (v && v->is_object()) ? v : nullptr;
}

}  // namespace

Result<Message> parseMessage(std::string_view body) {
    if (body.size() > kMaxFrameBytes) return refused("message too large");
    if (!nestingWithinLimit(body)) return refused("message nested too deeply");
    auto parsed = parseJson(body);
    if (!parsed || !parsed->is_object()) return refused("message is not a JSON object");
    const Json& m = *parsed;
    auto kind = jsonString(m, "kind");
    if (!kind) return refused("message has no kind");

    if (*kind == "request") {
        // The count and the reads below work together: four members, with kind, id, op and args
        // all found among them, leave no room for an unknown one. A fifth member fails here; a
        // stranger in place of args fails as malformed.
        if (m.size() != 4) return refused("request has unexpected fields");
        auto id = readId(m);
        auto op = readOperation(m);
        const Json* args = readObject(m, "args");
        if (!id || !op || !args) return refused("malformed request");
        // The arguments are copied, since args points into the parsed document, which ends with
        // this call.
        return Message{Request{*id, *op, *args}};
    }
    if (*kind == "reply") {
        if (m.size() != 3) return refused("reply has unexpected fields");
        auto id = readId(m);
        const Json* values = readObject(m, "values");
        if (!id || !values) return refused("malformed reply");
        return Message{Reply{*id, *values}};
    }
    if (*kind == "push") {
        if (m.size() != 3) return refused("push has unexpected fields");
        auto op = readOperation(m);
        const Json* args = readObject(m, "args");
        if (!op || !args) return refused("malformed push");
        return Message{Push{*op, *args}};
    }
    return refused("unknown message kind");
}

std::optional<std::string> encodeMessage(const Message& message) {
    Json m;
    if (const auto* r = std::get_if<Request>(&message)) {
        m = Json{{"kind", "request"}, {"id", r->id}, {"op", r->operation}, {"args", r->arguments}};
    } else if (const auto* r = std::get_if<Reply>(&message)) {
        m = Json{{"kind", "reply"}, {"id", r->id}, {"values", r->values}};
    } else {
        const auto& p = std::get<Push>(message);
        m = Json{{"kind", "push"}, {"op", p.operation}, {"args", p.arguments}};
    }
    auto body = serializeJson(m);
    // No partial message is ever framed: a value that cannot be serialized stops here.
    if (!body) return std::nullopt;
    return encodeFrame(*body);
}

}  // namespace kova::ipc
