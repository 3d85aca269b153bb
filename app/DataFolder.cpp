/*
 * Creates the folder if needed, then checks that it exists, is a folder and is accessible, and
 * returns the first failure as text.
 */
#include "app/DataFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Files.h"

namespace kova {

std::optional<std::string> dataFolderProblem(const std::string& folder) {
    // Cleared so that a makeDirectories failure that sets no errno reads as 0 below and gets the
    // fallback text, not a stale reason.
    errno = 0;
    if (!makeDirectories(folder, 0700)) {
        const int reason = errno;
        return "cannot create the data folder " + folder + ": " +
               (reason != 0 ? std::strerror(reason) : "a part of the path is not a folder");
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return "cannot use the data folder " + folder + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) return "the data folder " + folder + " is not a folder";
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
        return "cannot use the data folder " + folder + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace kova
