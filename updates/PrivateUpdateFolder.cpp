/*
 * Copies a file into a freshly made folder and keeps the copy's descriptor, so later reads through
 * it do not depend on the source. create() makes the folder, copyIn() fills it and adds each
 * descriptor to open_, and removeAll() or the destructor closes them. Errors carry errno, so
 * failure() has to run before a cleanup call can change it, or after errno is set by hand.
 */
#include "updates/PrivateUpdateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/Files.h"

namespace kova {

namespace {

constexpr const char* kPrefix = "update-";

Error failure(const std::string& what) {
    return Error{"PrivateUpdateFolder", errno, what + ": " + std::strerror(errno)};
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Result<std::unique_ptr<PrivateUpdateFolder>> PrivateUpdateFolder::create(
    const std::string& parent) {
    if (!makeDirectories(parent, 0700)) return failure("cannot create " + parent);
    std::string pattern = joinPath(parent, std::string(kPrefix) + "XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer,
    // which afterwards holds the real path.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder with mode 0700 under a name nobody could have planted.
    if (!::mkdtemp(buffer.data())) return failure("cannot create a private folder");
    return std::unique_ptr<PrivateUpdateFolder>(new PrivateUpdateFolder(buffer.data()));
}

void PrivateUpdateFolder::removeStale(const std::string& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        // The prefix alone decides, so a folder still in use under this parent would go too; call
        // this before create().
        if (entry.path().filename().string().rfind(kPrefix, 0) != 0) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

PrivateUpdateFolder::~PrivateUpdateFolder() {
    for (int fd : open_) ::close(fd);
}

std::string PrivateUpdateFolder::file(const std::string& name) const {
    return joinPath(path_, name);
}

Result<int> PrivateUpdateFolder::copyIn(const std::string& source, const std::string& name) {
    // Non-blocking until it is known to be a regular file: opening a FIFO planted under
    // the name would otherwise wait for a writer and freeze the main queue.
    int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return failure("cannot open " + source);
    struct stat info {};
    // The test is on the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        errno = EINVAL;
        return failure(source + " is not a regular file");
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    int out = ::open(file(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        Error error = failure("cannot create the private copy");
        ::close(in);
        return error;
    }
    std::vector<char> piece(1 << 20);
    bool ok = true;
    while (ok) {
        ssize_t n = ::read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = writeAll(out, piece.data(), static_cast<std::size_t>(n));
    }
    if (ok) ok = ::fsync(out) == 0;
    Error error = ok ? Error{} : failure("cannot copy " + source);
    ::close(in);
    // A partial copy is removed, which also frees the name for another try, since O_EXCL refuses
    // an existing one.
    if (!ok) {
        ::close(out);
        ::unlink(file(name).c_str());
        return error;
    }
    // From here open_ owns the descriptor and callers must not close it. The writes leave its
    // offset at the end, which is why reading uses pread.
    open_.push_back(out);
    return out;
}

void PrivateUpdateFolder::removeAll() {
    for (int fd : open_) ::close(fd);
    // Emptying the list keeps the destructor from closing the same numbers again, when they could
    // belong to other files.
    open_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kova
