// Unix domain stream sockets: descriptor ownership, addresses within sun_path,
// connecting, listening and sending without SIGPIPE.
#pragma once

#include <sys/types.h>
#include <sys/un.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Error.h"

namespace kova::ipc {

inline constexpr std::string_view kSocketErrorDomain = "KOVASocketErrorDomain";

// Owns one file descriptor; closes it when destroyed.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();
    // Gives up ownership: the caller closes the descriptor.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The address for `path`; an error when it does not fit in sun_path with its NUL.
[[nodiscard]] Result<sockaddr_un> makeSocketAddress(const std::string& path);

// A blocking connected stream socket (close-on-exec).
[[nodiscard]] Result<FileDescriptor> connectUnix(const std::string& path);

// A non-blocking listening socket bound at `path` with file mode `mode` and, when
// given, group `group` (set before the mode opens the socket to the group). A stale
// socket file left at the path is replaced; any other kind of file is refused.
[[nodiscard]] Result<FileDescriptor> listenUnix(const std::string& path, mode_t mode,
                                                std::optional<gid_t> group = std::nullopt);

// Writes all of `data` on a blocking socket; false when the peer is gone.
[[nodiscard]] bool sendAll(int fd, std::string_view data);

// Sets O_NONBLOCK.
[[nodiscard]] bool setNonBlocking(int fd);

}  // namespace kova::ipc
