/*
 * Feeds a file's bytes to OpenSSL's SHA-256 piece by piece and returns the digest as hex text. The
 * path version opens the file, accepts only a regular one and passes its descriptor on; a failure
 * at any step gives an empty optional, never a partial digest.
 */
#include "updates/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kova {

namespace {

constexpr std::size_t kPieceSize = 1 << 20;

}  // namespace

std::string lowerHex(const unsigned char* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, so the byte 0xAF becomes "af".
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 0x0F]);
    }
    return out;
}

std::optional<std::string> sha256ForDescriptor(int fd) {
    // The smart pointer frees the context on every early return below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<unsigned char> piece(kPieceSize);
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
        // A read interrupted by a signal is repeated at the same offset, as nothing was consumed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) != 1) {
            return std::nullopt;
        }
        // Advances by what was really read, so a short read loses no bytes and only a read of 0
        // ends the loop.
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    return lowerHex(digest, length);
}

std::optional<std::string> sha256ForFile(const std::string& path) {
    // As for any file name outside our control: a FIFO must not hold the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Checks the opened descriptor, not the path, so the test applies to the very file that is
    // hashed. A FIFO, which O_NONBLOCK lets open without waiting, is turned away here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    auto digest = sha256ForDescriptor(fd);
    ::close(fd);
    return digest;
}

}  // namespace kova
