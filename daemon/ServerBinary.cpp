/*
 * Reads the server executable into memory once its path, the folders leading to it and the file
 * itself have passed ownership and permission checks. The path must equal the one in the policy;
 * it is then walked from the root, each part opened relative to the descriptor checked just
 * before. The file's bytes come from the same descriptor its own checks used, so the order of
 * open, check and read must stay. Each refusal is an EPERM error whose text names the place.
 */
#include "daemon/ServerBinary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "ipc/UnixSocket.h"
#include "kova/BuildSettings.h"

namespace kova::daemon {
namespace {

// Far above any OpenVPN build; a bound on what root reads into memory.
constexpr off_t kMaxBinaryBytes = 64 * 1024 * 1024;

Error refusal(std::string text) {
    return Error{"KOVAServerBinary", EPERM, std::move(text)};
}

}  // namespace

ServerBinaryPolicy installedServerBinaryPolicy() {
    return {std::string(build::kServerOpenVpnPath), 0};
}

Result<std::string> readAllowedServerBinary(const std::string& path,
                                            const ServerBinaryPolicy& policy) {
    if (path != policy.allowedPath) {
        return refusal(path + " is not the installed OpenVPN server (" + policy.allowedPath + ")");
    }
    if (path.size() < 2 || path.front() != '/') return refusal(path + " is not an absolute path");
    ipc::FileDescriptor dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked;
    std::size_t start = 1;
    // For "/usr/sbin/openvpn" the passes check "/", "/usr" and "/usr/sbin"; the third finds no
    // further slash and leaves `start` at 10, where "openvpn" begins.
    for (;;) {
        struct stat st {};
        // A folder that the previous pass could not open is reported here, when `walked` already
        // names it.
        if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) {
            return refusal((walked.empty() ? "/" : walked) + ": " + std::strerror(errno));
        }
        const std::string shown = walked.empty() ? "/" : walked;
        if (st.st_uid != 0 && st.st_uid != policy.owner) return refusal(shown + " is not root's");
        // In a sticky folder, others cannot rename or remove entries they do not own, so their
        // write permission is tolerated there.
        if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return refusal(shown + " is writable by others");
        }
        const auto slash = path.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = path.substr(start, slash - start);
        walked += "/" + part;
        dir = ipc::FileDescriptor(
            ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
    // Non-blocking, so a FIFO planted at the name cannot hold the daemon here.
    ipc::FileDescriptor file(
        ::openat(dir.get(), path.c_str() + start, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return refusal(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return refusal(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refusal(path + " is not a regular file");
    if (st.st_uid != policy.owner) return refusal(path + " is not root's");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refusal(path + " is writable by others");
    if ((st.st_mode & S_IXUSR) == 0) return refusal(path + " is not executable");
    if (st.st_size > kMaxBinaryBytes) return refusal(path + " is too large");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A file that shrinks after fstat gives an early end and is refused; bytes added beyond the
    // size seen are not read.
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return refusal(path + ": " + (n < 0 ? std::strerror(errno) : "shorter than it said"));
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace kova::daemon
