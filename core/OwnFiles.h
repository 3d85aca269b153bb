// Opening files in folders others may write to, without being led elsewhere by
// a link or a second name someone planted there.
#pragma once

#include <sys/types.h>
#include <string>

#include "core/Error.h"

namespace kova {

// A new regular file at `path` (mode `mode`), opened for writing. Whatever had the
// name before is removed first without being followed, and the file is created
// exclusively, so a link someone plants at the name can neither redirect the
// write nor stand in for the file afterwards. The caller closes the descriptor.
[[nodiscard]] Result<int> createFileExclusively(const std::string& path, mode_t mode = 0600);

// The existing file at `path` opened for appending, only when it is a regular
// file (not a link) owned by this user with a single name, so appending cannot
// reach someone else's file through a link.
[[nodiscard]] Result<int> openOwnFileForAppend(const std::string& path);

// True when `path` is, at this moment, a regular file (not a link) owned by this
// user with a single name.
[[nodiscard]] bool isOwnRegularFile(const std::string& path);

}  // namespace kova
