// Whether a program may be installed as a root service: what root will run must
// be something only root could have put there.
#pragma once

#include <sys/types.h>
#include <string>

namespace kova {

// Empty when `path` names a regular file (not a link) owned by `owner`, writable
// by neither group nor others, in folders that are all owned by `owner` and
// writable by nobody else (a sticky folder counts as safe: nobody else can
// rename or remove what `owner` keeps there). Otherwise why not.
[[nodiscard]] std::string unsafeServiceBinaryReason(const std::string& path, uid_t owner = 0);

}  // namespace kova
