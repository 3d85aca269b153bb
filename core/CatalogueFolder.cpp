/*
 * Checks the disk on each call; a failed check sets the error code instead of throwing, and the
 * build tree is used.
 */
#include "core/CatalogueFolder.h"

#include <filesystem>

#include "kova/BuildSettings.h"

namespace kova {

std::string defaultCatalogueDir() {
    const std::filesystem::path installed = std::filesystem::path(build::kDataDir) / "locale";
    std::error_code error;
    if (std::filesystem::is_directory(installed, error)) return installed.string();
    return std::string(KOVA_BUILD_DIR) + "/locale";
}

}  // namespace kova
