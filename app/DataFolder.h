// Whether the application folder can hold the caches and settings, so that a run
// says what is wrong instead of quietly finding no cache.
#pragma once

#include <optional>
#include <string>

namespace kova {

// Creates `folder` (with parents) when missing. Nothing when it is a folder this user
// can read, write and enter; otherwise what is wrong, naming the folder.
[[nodiscard]] std::optional<std::string> dataFolderProblem(const std::string& folder);

}  // namespace kova
