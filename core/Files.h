// Small file helpers: whole-file reads, atomic writes and modification times.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"
#include "core/Error.h"

namespace kova {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);

// Writes `data` so that readers see the old content or the new, never a mix:
// temporary file in the same folder, mode set before any byte is written, write,
// fsync, rename over the target, fsync the folder. Never follows a link planted
// at the temporary name. Returns an error value on failure; the target is untouched.
[[nodiscard]] std::optional<Error> writeFileAtomically(const std::string& path,
                                                       std::string_view data, mode_t mode = 0644);

// Creates the folder and its parents (like mkdir -p). True when it exists afterwards.
bool makeDirectories(const std::string& path, mode_t mode = 0755);

bool fileExists(const std::string& path);

std::optional<SystemTime> fileModificationTime(const std::string& path);
bool setFileModificationTime(const std::string& path, SystemTime when);

// Joins two path pieces with exactly one '/'.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace kova
