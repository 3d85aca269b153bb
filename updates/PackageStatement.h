// What an update package's signature covers, and the detached "<file>.sig" carrying it.
//
// The signature file is short text with LF line ends:
//   KOVA package signature 1
//   file <package file name>
//   version <dotted version>
//   sha256 <64 lower-case hexadecimal digits of the package>
//   ed25519 <128 lower-case hexadecimal digits: the signature>
// The Ed25519 signature is over the first four lines exactly as written (LF included).
// Signing the package's digest rather than its bytes lets both sides stream the package;
// signing the version with it lets the client refuse an old package replayed as new.
#pragma once

#include <string>
#include <string_view>

#include "core/Error.h"

namespace kova {

struct PackageStatement {
    std::string file;
    std::string version;
    std::string sha256;

    friend bool operator==(const PackageStatement&, const PackageStatement&) = default;
};

// A signature file is a few hundred bytes; anything over this is refused, and its
// download is stopped at this size.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;

struct SignatureFile {
    PackageStatement statement;
    std::string signature;  // the raw 64 bytes
};

// The signed lines, in the order and form above.
[[nodiscard]] std::string statementText(const PackageStatement& statement);
// The whole signature file for a raw signature.
[[nodiscard]] std::string signatureFileText(const PackageStatement& statement,
                                            std::string_view signature);
// Parses a signature file; anything not exactly in the form above is an error
// (domain "PackageSignature"). Files over 4 KiB are refused unread.
[[nodiscard]] Result<SignatureFile> parseSignatureFile(std::string_view text);

}  // namespace kova
