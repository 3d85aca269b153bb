// SHA-256 of a file, read in 1 MiB pieces, as 64 lower-case hexadecimal digits.
#pragma once

#include <optional>
#include <string>

namespace kova {

// The digest of the file at `path`, or none when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> sha256ForFile(const std::string& path);
// The digest of everything an open descriptor reads from offset 0 (read with pread, so
// the descriptor's own position is left alone), or none on a read error.
[[nodiscard]] std::optional<std::string> sha256ForDescriptor(int fd);

// Lower-case hexadecimal text of bytes.
[[nodiscard]] std::string lowerHex(const unsigned char* data, std::size_t size);

}  // namespace kova
