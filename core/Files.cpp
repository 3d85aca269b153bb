/*
 * Wraps file calls and reports failure through return values. An atomic write first clears old
 * temporaries from the target's folder, then fills and syncs a new temporary there and renames it
 * over the target, so readers find either the old content or the new. The temporary sits beside
 * its target because rename cannot cross file systems. Nothing is kept in memory between calls.
 */
#include "core/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace kova {

namespace {

Error ioError(const std::string& what, int err) {
    return Error{"POSIX", err, what + ": " + std::strerror(err)};
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A temporary this old belongs to a writer that was killed: a write takes far less.
constexpr auto kStaleTemporaryAge = std::chrono::seconds(60);

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data, so the loop drops what was written and goes on. On
        // failure errno is left for the caller to report.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // Only a read error counts. An empty file sets failbit on `out`, not badbit on `in`, so it
    // yields an empty string and not nullopt.
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

namespace {

bool isTemporaryName(std::string_view name) {
    // "<target>.tmp.<8 hex digits>", the names writeFileAtomically gives its temporaries.
    constexpr std::string_view kMarker = ".tmp.";
    // Requires at least one character before the marker: ".tmp.0123abcd" (13 characters) is
    // refused, "a.tmp.0123abcd" is accepted.
    if (name.size() <= kMarker.size() + 8) return false;
    const std::string_view tail = name.substr(name.size() - 8);
    if (name.substr(name.size() - 8 - kMarker.size(), kMarker.size()) != kMarker) return false;
    for (const char c : tail) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void removeStaleTemporaries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(d)) {
        if (!isTemporaryName(entry->d_name)) continue;
        struct stat st {};
        // A symbolic link is examined itself, not its target, and so fails the regular-file test
        // below. Files of other users are left alone too.
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // A file 30 seconds old stays, and so does one dated in the future, whose age is negative.
        if (now - modified < kStaleTemporaryAge) continue;  // may be another writer's, in flight
        ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

std::optional<Error> writeFileAtomically(const std::string& path, std::string_view data,
                                         mode_t mode) {
    const std::string dir = parentOf(path);
    // What a writer killed half-way left behind would otherwise pile up here.
    removeStaleTemporaries(dir);
    std::random_device rd;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char suffix[32];
        // Eight lower-case hex digits, the pattern isTemporaryName() looks for; change both
        // together or leftovers will no longer be recognised.
        std::snprintf(suffix, sizeof suffix, ".tmp.%08x", rd());
        tmp = path + suffix;
        // O_EXCL refuses a name that exists, and the next attempt draws another number. Any other
        // error ends the write at once.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return ioError("open " + tmp, errno);
    }
    if (fd < 0) return ioError("open " + tmp, EEXIST);

    auto fail = [&](const std::string& what) {
        // Saved first, because close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return ioError(what, err);
    };
    // The mode is fixed before any content exists, so a secret is never readable by others.
    if (::fchmod(fd, mode) != 0) return fail("fchmod " + tmp);
    if (!writeAll(fd, data)) return fail("write " + tmp);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail("fsync " + tmp);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ioError("close " + tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ioError("rename " + path, err);
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

bool makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = parentOf(path);
    // For "/a/b/c" this makes "/a", then "/a/b". The result is not checked, since the mkdir below
    // fails if the parent is missing.
    if (parent != path && parent != "." && parent != "/") makeDirectories(parent, mode);
    if (::mkdir(path.c_str(), mode) == 0) return true;
    // Another process may have made the folder since the first stat; that counts as success only
    // if it is a directory.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<SystemTime> fileModificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since));
}

bool setFileModificationTime(const std::string& path, SystemTime when) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // For times before 1970 the remainder is negative, but tv_nsec must not be. -1.5 s splits into
    // -1 s and -500,000,000 ns, which becomes -2 s and +500,000,000 ns.
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1'000'000'000;
        times[1].tv_sec -= 1;
    }
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Joins with exactly one slash: "a//" and "/b" give "a/b", "/" and "b" give "/b". An empty `a`
// adds no slash, so "" and "/b" give "b"; an empty `b` leaves "a/".
std::string joinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    while (!out.empty() && out.back() == '/' && out.size() > 1) out.pop_back();
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

}  // namespace kova
