/*
 * Makes a filler update package and provides the keys and signatures to publish one with. Keys
 * travel as PEM text, so a fresh key and the build's development key can be handed to the signing
 * function in the same way. OpenSSL objects sit in unique_ptrs with their own free functions,
 * which releases them on every return path, and failures come back as an Error instead of an
 * exception.
 */
#include "tools/kova-devbackend/UpdatePackage.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/Files.h"
#include "kova/BuildSettings.h"
#include "kova/UpdateSigningKey.h"

namespace kova::devbackend {

namespace {

Error signingError(const std::string& what) {
    return Error{"DevBackend", -1, what};
}

// "1.0.0" -> "1.0.1": the last component's leading number plus one.
std::string nextPatchVersion(const std::string& version) {
    std::size_t dot = version.rfind('.');
    // The head keeps its dot, so the parts can simply be joined again. Without a dot the whole
    // text is the last component: "7" gives "8".
    std::string head = dot == std::string::npos ? "" : version.substr(0, dot + 1);
    std::string last = dot == std::string::npos ? version : version.substr(dot + 1);
    long long number = 0;
    for (char c : last) {
        // Stopping at the first non-digit drops any suffix: "1.4.9-rc2" gives "1.4.10". A
        // component with no leading digit counts as 0 and so gives 1.
        if (c < '0' || c > '9') break;
        number = number * 10 + (c - '0');
    }
    return head + std::to_string(number + 1);
}

}  // namespace

UpdatePackage newerUpdatePackage() {
    UpdatePackage package;
    package.version = nextPatchVersion(std::string(build::kAppVersion));
    package.file = "kova_" + package.version + "_dev.deb";
    // Whole lines are repeated until the content reaches at least 3 MiB (3145728 bytes), so it may
    // run over by part of a line. The version in the text makes the digest differ between
    // versions.
    const std::string line = "KOVA development update " + package.version + "\n";
    while (package.content.size() < (3u << 20)) package.content += line;
    return package;
}

Result<std::string> newSigningKeyPem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // The null cipher and password arguments write the key unencrypted, so it can be read back
    // without a passphrase.
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return signingError("cannot make a signing key");
    }
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the bytes must be copied into a string before
    // the BIO is freed on return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> developmentSigningKeyPem() {
    const std::string path(build::kDevUpdateSigningKeyPath);
    if (path.empty()) return signingError("this build pins a release key; no development key");
    auto pem = readFile(path);
    if (!pem) return signingError("cannot read the development signing key " + path);
    return *pem;
}

Result<std::string> signMessage(const std::string& privateKeyPem, const std::string& message) {
    // This BIO reads the caller's buffer in place without copying it, so the PEM string has to
    // stay alive and unchanged while the key is read.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), &BIO_free);
    if (!bio) return signingError("cannot read the signing key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An Ed25519 signature is exactly 64 bytes. The length goes in as the buffer's capacity and
    // comes back as the bytes written.
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // No digest is named because Ed25519 does its own hashing, and OpenSSL signs with it only in
    // one call over the whole message, not in pieces.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return signingError("cannot sign");
    }
    // The signature is raw bytes that may include zeros, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(signature), length);
}

}  // namespace kova::devbackend
