// Publishing an update package: the "/versions" record that names it, and the package
// and its detached signature as files "/download/" serves beside the download folder's.
#include <openssl/evp.h>

#include "core/PlatformConstants.h"
#include "tools/kova-devbackend/DevBackendImpl.h"
#include "updates/FileDigest.h"
#include "updates/PackageStatement.h"

namespace kova::devbackend {

namespace {

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    // SHA-256 yields 32 bytes, so the result has 64 hex characters.
    return lowerHex(digest, length);
}

}  // namespace

std::optional<PublishedFile> publishedFile(DevBackend::Impl& impl, const std::string& name) {
    std::lock_guard lock(impl.mutex);
    auto it = impl.publishedFiles.find(name);
    if (it == impl.publishedFiles.end()) return std::nullopt;
    // Returned by value while the lock is held, so the caller does not depend on the map entry,
    // which a later publication may replace.
    return it->second;
}

std::optional<Error> DevBackend::publishUpdate(const UpdatePackage& package) {
    Result<std::string> key = package.signingKeyPem ? Result<std::string>(*package.signingKeyPem)
                                                    : developmentSigningKeyPem();
    // Everything that can return an error happens before the lock below, so a failed publication
    // leaves the current record and files untouched.
    if (!key) return key.error();
    // Made over the content, not over the bytes served. A package with other served bytes
    // therefore does not match its own digest, which is what lets a test check that it is refused.
    const std::string digest = sha256Hex(package.content);
    PackageStatement statement{package.file, package.signedVersion.value_or(package.version),
                               digest};
    auto signature = signMessage(key.value(), statementText(statement));
    if (!signature) return signature.error();

    // A replacement digest goes only into this record; the signed statement keeps the real one.
    Json record{
        {"version", package.version},
        {"title", package.title.is_null() ? Json("KOVA " + package.version) : package.title},
        {"file", package.file},
        {"sha256", package.publishedSha256.value_or(digest)}};
    auto served =
        std::make_shared<const std::string>(package.servedContent.value_or(package.content));
    auto sigText = std::make_shared<const std::string>(
        package.servedSignature.value_or(signatureFileText(statement, signature.value())));

    std::lock_guard lock(impl_->mutex);
    // The whole record is replaced, so only the latest package is named, although files published
    // earlier under other names stay in the map.
    impl_->versions = Json{{std::string(platform::kVersionsKey), record}};
    // Each publication gets new validators, so a resumed transfer never splices two.
    const std::string generation = std::to_string(++impl_->publications);
    // The validator joins the publication count with the first 16 hex characters of the served
    // bytes' digest. For the third publication it starts with "pub-3-", so it changes even when
    // the same bytes are published again.
    impl_->publishedFiles[package.file] = PublishedFile{
        served, "\"pub-" + generation + "-" + sha256Hex(*served).substr(0, 16) + "\""};
    if (sigText->empty()) {
        // Removes a signature left by an earlier publication of the same file name; merely not
        // adding one would keep the old one available.
        impl_->publishedFiles.erase(package.file + ".sig");
    } else {
        impl_->publishedFiles[package.file + ".sig"] =
            PublishedFile{sigText, "\"pub-" + generation + "-sig\""};
    }
    return std::nullopt;
}

}  // namespace kova::devbackend
