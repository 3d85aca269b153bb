// The one OpenVPN server executable the daemon will stage and run as root: the
// installed one at a path fixed when the daemon is built. Any other path the
// application names is refused, and the installed one is accepted only when nobody but
// root could have put it there (checked through descriptors, so a swap during the check
// cannot slip another file in).
#pragma once

#include <sys/types.h>
#include <string>

#include "core/Error.h"

namespace kova::daemon {

struct ServerBinaryPolicy {
    std::string allowedPath;  // absolute
    uid_t owner = 0;          // who must own it (tests name themselves)
};

// The production policy: the build's OpenVPN server path, owned by root.
[[nodiscard]] ServerBinaryPolicy installedServerBinaryPolicy();

// The executable's bytes, read from the descriptor that was checked. Refused when
// `path` is not the allowed one, when any folder on the way is a link, is owned by
// someone other than root or the owner, or is writable by others (a sticky folder
// counts as safe), or when the file is not a regular executable owned by the owner and
// writable by neither group nor others.
[[nodiscard]] Result<std::string> readAllowedServerBinary(const std::string& path,
                                                          const ServerBinaryPolicy& policy);

}  // namespace kova::daemon
