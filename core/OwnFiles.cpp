/*
 * Opens files first and judges them afterwards by their descriptor, so swapping the name after the
 * open cannot change what was checked. The two opening functions share one test of type, owner and
 * link count, and close the descriptor when it fails. A caller therefore gets either a descriptor
 * that passed or an Error.
 */
#include "core/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kova {

namespace {

Error ownFileError(const std::string& what, int err) {
    return Error{"POSIX", err, what + ": " + std::strerror(err)};
}

// A link count of 1 rules out hard links, through which a write would also change the file under
// its other name.
bool ownSingleFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

}  // namespace

Result<int> createFileExclusively(const std::string& path, mode_t mode) {
    // A name that comes back between the removal and the creation (someone
    // re-planting a link) is removed again, a few times, then given up.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return ownFileError("unlink " + path, errno);
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && ownSingleFile(st)) return fd;
            ::close(fd);
            return ownFileError("open " + path, EPERM);
        }
        // Only EEXIST, the name having come back after the unlink, leads to another attempt.
        if (errno != EEXIST) return ownFileError("open " + path, errno);
    }
    return ownFileError("open " + path, EEXIST);
}

Result<int> openOwnFileForAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ownFileError("open " + path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ownSingleFile(st)) {
        ::close(fd);
        return ownFileError("open " + path + " (not this user's own regular file)", EPERM);
    }
    return fd;
}

bool isOwnRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && ownSingleFile(st);
}

}  // namespace kova
