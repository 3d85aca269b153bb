// Wire messages of the local IPC protocol, kept apart from the domain types of
// each service. Every received body goes through parseMessage, the one validating
// entry point; nothing else reads raw frames.
//
//   request: {"kind":"request","id":<u64>,"op":"<name>","args":{...}}
//   reply:   {"kind":"reply","id":<u64>,"values":{...}}
//   push:    {"kind":"push","op":"<name>","args":{...}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Error.h"
#include "core/Json.h"

namespace kova::ipc {

struct Request {
    std::uint64_t id = 0;
    std::string operation;
    Json arguments = Json::object();
};

struct Reply {
    std::uint64_t id = 0;
    Json values = Json::object();
};

// A call from the service back to the client (a callback operation).
struct Push {
    std::string operation;
    Json arguments = Json::object();
};

using Message = std::variant<Request, Reply, Push>;

// Nesting deeper than this is refused before parsing, so no later walk over a
// message can run out of stack.
inline constexpr int kMaxNestingDepth = 32;
inline constexpr std::size_t kMaxOperationNameBytes = 64;

inline constexpr std::string_view kMessageErrorDomain = "KOVAMessageErrorDomain";

// The message in `body`, or an error saying why it was refused.
[[nodiscard]] Result<Message> parseMessage(std::string_view body);

// The framed message, or nothing when it cannot be encoded (invalid UTF-8 in a
// string, a non-finite number, or larger than a frame may be).
[[nodiscard]] std::optional<std::string> encodeMessage(const Message& message);

}  // namespace kova::ipc
