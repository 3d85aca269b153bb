// Checks a detached package signature ("<file>.sig", see PackageStatement.h) against a
// pinned Ed25519 public key. The key is a build setting; nothing downloaded can name
// another one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "updates/PackageStatement.h"

namespace kova {

class PackageSignatureVerifier {
  public:
    // `publicKeyPem`: an Ed25519 public key in PEM form. A key that does not load makes
    // every verification fail.
    explicit PackageSignatureVerifier(std::string_view publicKeyPem);
    ~PackageSignatureVerifier();
    PackageSignatureVerifier(const PackageSignatureVerifier&) = delete;
    PackageSignatureVerifier& operator=(const PackageSignatureVerifier&) = delete;

    // The verifier for the key this build pins.
    [[nodiscard]] static const PackageSignatureVerifier& pinned();

    // The statement the signature file vouches for, when its signature verifies under
    // the key; an error (domain "PackageSignature") naming the reason otherwise. The
    // caller still compares the statement with the package it holds.
    [[nodiscard]] Result<PackageStatement> verify(std::string_view signatureFile) const;

  private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace kova
