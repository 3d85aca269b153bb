// Files shipped with the application (the directory snapshot, images): installed
// under the data folder, or found in the source tree's resources/ when running from
// a build tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kova {

// The path of resource `name`.`extension` in the first of `searchDirs` that holds
// it; none when no folder does.
[[nodiscard]] std::optional<std::string> findResource(const std::string& name,
                                                      const std::string& extension,
                                                      const std::vector<std::string>& searchDirs);

// The folders searched by default: the installed data folder, then the source
// tree's resources/.
[[nodiscard]] std::vector<std::string> defaultResourceDirs();

}  // namespace kova
