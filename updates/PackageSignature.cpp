/*
 * Checks an Ed25519 signature over a package statement and hands the statement out only if it
 * verifies. The constructor loads the public key and reports no failure itself; a missing key
 * shows up as an error from verify. The package's own bytes are not read here.
 */
#include "updates/PackageSignature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "kova/UpdateSigningKey.h"

namespace kova {

struct PackageSignatureVerifier::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

PackageSignatureVerifier::PackageSignatureVerifier(std::string_view publicKeyPem)
    : key_(std::make_unique<Key>()) {
    BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
    if (!bio) return;
    EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Any other key type is dropped, which leaves the key null as if it had not parsed.
    if (pkey && EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    key_->pkey = pkey;
}

// Defined here, where Key is a complete type, because unique_ptr needs that to delete it.
PackageSignatureVerifier::~PackageSignatureVerifier() = default;

const PackageSignatureVerifier& PackageSignatureVerifier::pinned() {
    static const PackageSignatureVerifier verifier(build::kUpdatePublicKeyPem);
    return verifier;
}

Result<PackageStatement> PackageSignatureVerifier::verify(std::string_view signatureFile) const {
    auto parsed = parseSignatureFile(signatureFile);
    if (!parsed) return parsed.error();
    if (!key_->pkey) return Error{"PackageSignature", 2, "no usable signing key is pinned"};

    // The signature is checked against text rebuilt from the parsed fields, so statementText must
    // reproduce the signed bytes exactly.
    const std::string signed_ = statementText(parsed.value().statement);
    const std::string& signature = parsed.value().signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL supports it
    // only through the one-shot verify call.
    bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                EVP_DigestVerify(
                    ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                    reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!good) return Error{"PackageSignature", 3, "signature does not verify"};
    return parsed.value().statement;
}

}  // namespace kova
