// An update package the development backend offers: "/versions" names it,
// "/download/<file>" serves it and "/download/<file>.sig" its detached signature, signed
// with the build's development key unless a test names another. Fields beyond the
// version, file and content let tests serve a package that must be refused.
#pragma once

#include <optional>
#include <string>

#include "core/Error.h"
#include "core/Json.h"

namespace kova::devbackend {

struct UpdatePackage {
    std::string version;
    std::string file;
    std::string content;  // what the digest and the signature are made over
    Json title;           // null: "KOVA <version>"
    // The version the signature vouches for; none: `version`.
    std::optional<std::string> signedVersion;
    // PEM private key (Ed25519) to sign with; none: the build's development key.
    std::optional<std::string> signingKeyPem;
    // The bytes actually served; none: `content`.
    std::optional<std::string> servedContent;
    // The "sha256" that "/versions" publishes; none: the content's real digest.
    std::optional<std::string> publishedSha256;
    // The ".sig" file's bytes; none: the real signature file; empty: no ".sig" at all.
    std::optional<std::string> servedSignature;
};

// The package the --newer-version flag offers: one patch level above this build, a few
// MiB of filler bytes (it is not a real installer).
[[nodiscard]] UpdatePackage newerUpdatePackage();

// A fresh Ed25519 private key in PEM form (for a signature by another key).
[[nodiscard]] Result<std::string> newSigningKeyPem();
// The build's development signing key (its private half in the build tree).
[[nodiscard]] Result<std::string> developmentSigningKeyPem();
// The raw Ed25519 signature of `message`.
[[nodiscard]] Result<std::string> signMessage(const std::string& privateKeyPem,
                                              const std::string& message);

}  // namespace kova::devbackend
