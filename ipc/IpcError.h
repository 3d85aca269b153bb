// Connection errors of the local IPC layer. The domain plays the part of the
// platform's "Cocoa" error domain: code 4097 means the peer went away while the
// connection was in use (interrupted), 4099 that it could not be reached or the
// connection was shut down (invalid). Callers map both to "service not running".
#pragma once

#include <string_view>

#include "core/Error.h"

namespace kova::ipc {

inline constexpr std::string_view kConnectionErrorDomain = "KOVAConnectionErrorDomain";
inline constexpr long kConnectionInterrupted = 4097;
inline constexpr long kConnectionInvalid = 4099;

[[nodiscard]] Error interruptedError();
[[nodiscard]] Error invalidError();

// True for the two codes above in the connection domain.
[[nodiscard]] bool isConnectionUnavailable(const Error& error);

}  // namespace kova::ipc
