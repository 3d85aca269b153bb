/*
 * Keeps one folder open as a descriptor and reaches everything else from it with the *at calls, so
 * renaming a parent folder later does not lead operations elsewhere. Relative names are split by
 * components() before use, and openFolder walks them one folder at a time, checking type and owner
 * at each step. writeFile and remove open the containing folder that way and then act on the last
 * component. Intermediate descriptors are closed as the walk moves on, while fd_ stays open until
 * the object is destroyed or assigned over.
 */
#include "core/PrivateFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/Files.h"

namespace kova {
namespace {

Error folderError(std::string_view what, int err) {
    return Error{"POSIX", err, std::string(what) + ": " + std::strerror(err)};
}

Error refusal(std::string_view what, std::string_view why) {
    return Error{"POSIX", EPERM, std::string(what) + ": " + std::string(why)};
}

// The components of a relative name; nothing for a name that could leave the folder.
std::optional<std::vector<std::string>> components(std::string_view relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The comparison includes the end so that a trailing slash is seen: "a/" gives "a", then an
    // empty part at position 2, and is refused. An empty name is refused the same way, and so is
    // "/a", whose first part is empty.
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const auto part =
            relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// One folder below `dirfd`, opened without following a link; it must be ours.
Result<int> openChildFolder(int dirfd, const std::string& name, std::string_view shown) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP and ENOTDIR: a link or a file stands where the folder should be.
        if (errno == ELOOP || errno == ENOTDIR) return refusal(shown, "not a folder (or a link)");
        return folderError(shown, errno);
    }
    struct stat st {};
    // The owner is read from the open descriptor, so the folder checked is the one later used.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return refusal(shown, "owned by another user");
    }
    return fd;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked, so the rest is offered again until nothing is
        // left.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Deletes depth first: a folder's entries go before the folder itself, each reached through its
// parent's descriptor. A name that is already gone counts as success at any level.
std::optional<Error> removeAt(int dirfd, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional(folderError(name, errno));
    }
    // The status was taken without following links, so a link to a folder lands here and only the
    // link is deleted.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0) return folderError(name, errno);
        return std::nullopt;
    }
    // Each level holds a descriptor open while its children are removed. The starting item has
    // depth 0, so a folder at depth 17 is refused.
    if (depth > 16) return refusal(name, "nested too deep");
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return folderError(name, errno);
    // On success the stream owns fd and closedir closes it; on failure fd must still be closed by
    // hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return folderError(name, errno);
    }
    // Names are collected before anything is deleted, since changing a folder while readdir walks
    // it makes the listing unreliable.
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") entries.emplace_back(n);
    }
    std::optional<Error> failed;
    for (const auto& entry : entries) {
        // One failure does not stop the others from being removed; the first error is the one
        // reported.
        if (auto e = removeAt(::dirfd(dir), entry, depth + 1); e && !failed) failed = e;
    }
    ::closedir(dir);
    if (failed) return failed;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return folderError(name, errno);
    return std::nullopt;
}

}  // namespace

Result<PrivateFolder> PrivateFolder::open(const std::string& path, mode_t mode) {
    if (path.empty() || path.front() != '/') return refusal(path, "not an absolute path");
    const auto slash = path.find_last_of('/');
    // "/srv/state" has the parent "/srv"; "/state" has its only slash at 0, so the parent is "/"
    // and not an empty string.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    makeDirectories(parent, 0755);
    // An existing entry is accepted here because the open and fstat below decide whether it is a
    // folder of this user.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return folderError(path, errno);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return refusal(path, "not a folder (or a link)");
        return folderError(path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return refusal(path, "owned by another user");
    }
    // mkdir's mode is reduced by the umask, and a folder that already existed may have any mode,
    // so the exact bits are set here when they differ.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        return folderError(path, err);
    }
    return PrivateFolder(fd);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : fd_(other.fd_) {
    // -1 marks the source as empty, so its destructor does not close the descriptor that now
    // belongs here.
    other.fd_ = -1;
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

PrivateFolder::~PrivateFolder() {
    if (fd_ >= 0) ::close(fd_);
}

Result<int> PrivateFolder::openFolder(std::string_view relative) const {
    // Works on a duplicate, so the walk can close each level it leaves and the caller can close
    // the result without touching fd_.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return folderError("folder", errno);
    // An empty name means the folder itself; writeFile and remove pass it for names without a
    // slash.
    if (relative.empty()) return fd;
    const auto parts = components(relative);
    if (!parts) {
        ::close(fd);
        return refusal(relative, "not a name inside the folder");
    }
    for (const auto& part : *parts) {
        auto child = openChildFolder(fd, part, relative);
        ::close(fd);
        if (!child) return child.error();
        fd = child.value();
    }
    return fd;
}

std::optional<Error> PrivateFolder::makeFolders(std::string_view relative, mode_t mode) {
    const auto parts = components(relative);
    if (!parts) return refusal(relative, "not a name inside the folder");
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return folderError(relative, errno);
    for (const auto& part : *parts) {
        // An existing entry is let through, and openChildFolder then refuses it if it is a link, a
        // file or another user's folder. Existing folders keep their mode.
        if (::mkdirat(fd, part.c_str(), mode) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(fd);
            return folderError(relative, err);
        }
        auto child = openChildFolder(fd, part, relative);
        ::close(fd);
        if (!child) return child.error();
        fd = child.value();
    }
    ::close(fd);
    return std::nullopt;
}

std::optional<Error> PrivateFolder::writeFile(std::string_view relative, std::string_view data,
                                              mode_t mode) {
    const auto parts = components(relative);
    if (!parts) return refusal(relative, "not a name inside the folder");
    const std::string name = parts->back();
    // For "keys/ca.crt" this opens "keys" and writes "ca.crt" in it.
    const auto slash = relative.find_last_of('/');
    auto dir = openFolder(slash == std::string_view::npos ? std::string_view{}
                                                          : relative.substr(0, slash));
    if (!dir) return dir.error();
    const int dirfd = dir.value();
    auto fail = [&](Error e) {
        ::close(dirfd);
        return std::optional<Error>(std::move(e));
    };
    struct stat st {};
    // renameat would silently replace a link at the name, so it is refused before anything is
    // written.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        return fail(refusal(relative, "not a regular file (or a link)"));
    }
    std::random_device rd;
    std::string tmp;
    int fd = -1;
    // Only a name already taken leads to another suffix, at most 8 times; other errors end the
    // write.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp.%08x", rd());
        tmp = name + suffix;
        // The temporary file sits beside the target, since a rename is atomic only within one file
        // system.
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST) return fail(folderError(relative, errno));
    }
    if (fd < 0) return fail(folderError(relative, EEXIST));
    // The order matters: the mode is final before any data is in the file, and fsync comes before
    // the rename so the real name does not point at data still unwritten after a crash.
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    // Saved before close can overwrite errno; it counts only when one of the steps above failed.
    const int err = errno;
    if (::close(fd) != 0 || !written) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return fail(folderError(relative, written ? errno : err));
    }
    // Replaces the old file in one step: a reader opening the name gets the old content or the
    // new, not a mixture.
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        const int renameErr = errno;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return fail(folderError(relative, renameErr));
    }
    ::fsync(dirfd);
    ::close(dirfd);
    return std::nullopt;
}

std::optional<Error> PrivateFolder::remove(std::string_view relative) {
    const auto parts = components(relative);
    if (!parts) return refusal(relative, "not a name inside the folder");
    const auto slash = relative.find_last_of('/');
    auto dir = openFolder(slash == std::string_view::npos ? std::string_view{}
                                                          : relative.substr(0, slash));
    if (!dir) return dir.error();
    auto failed = removeAt(dir.value(), parts->back(), 0);
    ::close(dir.value());
    return failed;
}

}  // namespace kova
