/*
 * Joins name and extension with a dot and probes each folder in turn, so with the default folders
 * an installed copy hides one of the same name in the source tree.
 */
#include "discovery/BundledResource.h"

#include "core/Files.h"
#include "kova/BuildSettings.h"

namespace kova {

std::optional<std::string> findResource(const std::string& name, const std::string& extension,
                                        const std::vector<std::string>& searchDirs) {
    for (const auto& dir : searchDirs) {
        std::string path = joinPath(dir, name + "." + extension);
        if (fileExists(path)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> defaultResourceDirs() {
    return {std::string(build::kDataDir), joinPath(build::kSourceDir, "resources")};
}

}  // namespace kova
