/*
 * The file itself is examined first, without following a link, and then each folder from its real
 * parent up to "/". The first failed test ends the walk and its reason is returned as text.
 */
#include "platform/linux/ServiceBinaryCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kova {

namespace {

// Gives a phrase that fits after "<path> is ", or an empty string when nothing is wrong. Ownership
// comes first, since an owner can change the mode at will.
std::string describeMode(const struct stat& st, uid_t owner) {
    if (st.st_uid != owner) return "owned by user " + std::to_string(st.st_uid);
    if ((st.st_mode & S_IWGRP) != 0) return "writable by its group";
    if ((st.st_mode & S_IWOTH) != 0) return "writable by everyone";
    return {};
}

}  // namespace

std::string unsafeServiceBinaryReason(const std::string& path, uid_t owner) {
    if (path.empty() || path.front() != '/') return path + " is not an absolute path";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (auto why = describeMode(st, owner); !why.empty()) return path + " is " + why;

    // The folders as they really are, links resolved: each one could otherwise
    // let someone else swap the file.
    const auto slash = path.find_last_of('/');
    // "/usr/bin/tool" gives "/usr/bin", while "/tool" has its slash at 0 and gives "/" instead of
    // an empty string.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    char real[PATH_MAX];
    if (!::realpath(parent.c_str(), real)) return parent + ": " + std::strerror(errno);
    std::string dir = real;
    for (;;) {
        if (::stat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
        if (st.st_uid != owner) return dir + " is owned by user " + std::to_string(st.st_uid);
        // The sticky bit excuses only the write bits; the owner was already checked above.
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        if (!sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return dir + " is writable by others";
        }
        // Tested after the checks, so "/" is examined too: "/usr/bin", "/usr", "/".
        if (dir == "/") break;
        const auto up = dir.find_last_of('/');
        dir = up == 0 ? "/" : dir.substr(0, up);
    }
    return {};
}

}  // namespace kova
