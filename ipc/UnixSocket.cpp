/*
 * Turns a filesystem path into a ready stream socket, for a client through connectUnix and for a
 * server through listenUnix. Both build the address first, then keep the new descriptor in a
 * FileDescriptor, so an early error return closes it. A failed system call there is reported with
 * its errno and the step that failed. sendAll and setNonBlocking work on a bare descriptor they do
 * not own, and answer only true or false.
 */
#include "ipc/UnixSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kova::ipc {

namespace {
Error socketError(const std::string& what, int err) {
    return Error{std::string(kSocketErrorDomain), err, what + ": " + std::strerror(err)};
}
}  // namespace

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<sockaddr_un> makeSocketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte for the NUL, which the zeroed address supplies: where sun_path has 108
    // bytes, as on Linux, the longest path is 107. An empty path gets the same error.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return Error{std::string(kSocketErrorDomain), ENAMETOOLONG,
                     "socket path does not fit in sun_path: " + path};
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

Result<FileDescriptor> connectUnix(const std::string& path) {
    auto addr = makeSocketAddress(path);
    if (!addr) return addr.error();
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return socketError("socket", errno);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()),
                       sizeof(sockaddr_un));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return socketError("connect " + path, errno);
    return fd;
}

Result<FileDescriptor> listenUnix(const std::string& path, mode_t mode,
                                  std::optional<gid_t> group) {
    auto addr = makeSocketAddress(path);
    if (!addr) return addr.error();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
    // socket. A leftover socket must go because bind fails on an existing path; if unlink fails,
    // bind reports it.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return Error{std::string(kSocketErrorDomain), EEXIST,
                         "not a socket, refusing to replace: " + path};
        }
        ::unlink(path.c_str());
    }
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return socketError("socket", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) <
        0) {
        return socketError("bind " + path, errno);
    }
    // Under the service's unit the socket is made in the service group already
    // (Group=), and the helper has no CAP_CHOWN: it changes the group only when
    // it must, which it may then only to a group of its own.
    if (group && (::lstat(path.c_str(), &st) != 0 || st.st_gid != *group) &&
        ::lchown(path.c_str(), static_cast<uid_t>(-1), *group) < 0) {
        return socketError("chown " + path + " to group " + std::to_string(*group), errno);
    }
    // The umask limits the mode bind gives the file, so it is set explicitly. listen comes last:
    // until then connecting is refused, so no client gets in before group and mode are set.
    if (::chmod(path.c_str(), mode) < 0) return socketError("chmod " + path, errno);
    if (::listen(fd.get(), SOMAXCONN) < 0) return socketError("listen " + path, errno);
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    // send may take only part: if 4 of 10 bytes go out, the next pass sends the other 6. A false
    // result can therefore follow a partial write.
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool setNonBlocking(int fd) {
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace kova::ipc
