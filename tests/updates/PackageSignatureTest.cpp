// The detached signature form and its check against the pinned key (this build's
// development key, whose private half the development backend signs with), and the
// digest read in 1 MiB pieces.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/Files.h"
#include "tests/support/TempDir.h"
#include "tools/kova-devbackend/UpdatePackage.h"
#include "updates/FileDigest.h"
#include "updates/PackageSignature.h"

using namespace kova;

namespace {

// The digest is 64 lower-case hex digits, the length of a SHA-256, and is all one letter so that
// rows can find and replace it as a whole.
const PackageStatement kStatement{"kova_1.0.1_amd64.deb", "1.0.1", std::string(64, 'a')};

// Signs the statement's text and joins both into the file form the verifier reads. If signing
// fails, the test is marked failed and goes on with an empty signature.
std::string signedFile(const PackageStatement& statement, const std::string& keyPem) {
    auto signature = devbackend::signMessage(keyPem, statementText(statement));
    EXPECT_TRUE(signature.ok());
    return signatureFileText(statement, signature.ok() ? signature.value() : std::string());
}

std::string developmentKey() {
    auto key = devbackend::developmentSigningKeyPem();
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().message);
    return key.ok() ? key.value() : std::string();
}

// Replaces the first match only, so the CRLF row alters just the first line end. The expectation
// catches a pattern that no longer occurs, since such a row would pass an unchanged file as a
// tampered one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(PackageSignatureTest, OnlyAnUnchangedStatementSignedWithThePinnedKeyVerifies) {
    const std::string good = signedFile(kStatement, developmentKey());
    auto other = devbackend::newSigningKeyPem();
    ASSERT_TRUE(other.ok());
    // The signature's last hex digit changed (the line ends "<digit>\n").
    std::string flippedSignature = good;
    // The last character is the newline, at size - 1, so the digit sits at size - 2.
    char& digit = flippedSignature[flippedSignature.size() - 2];
    // The new digit always differs from the old one and is still valid hex, so the signature stays
    // well formed and only its value is wrong.
    digit = digit == '0' ? '1' : '0';

    struct Row {
        const char* name;
        std::string file;
        bool verifies;
    };
    const Row rows[] = {
        {"as signed", good, true},
        {"signed by another key", signedFile(kStatement, other.value()), false},
        {"version raised after signing", replaced(good, "version 1.0.1", "version 9.0.1"), false},
        {"digest changed after signing",
         replaced(good, "sha256 " + std::string(64, 'a'), "sha256 " + std::string(64, 'b')), false},
        {"file renamed after signing", replaced(good, "file kova_", "file kovb_"), false},
        {"signature altered", flippedSignature, false},
        {"upper-case digest", replaced(good, std::string(64, 'a'), std::string(64, 'A')), false},
        {"CRLF line ends", replaced(good, "\n", "\r\n"), false},
        {"last line not ended", good.substr(0, good.size() - 1), false},
        {"extra line", good + "comment x\n", false},
        {"empty", "", false},
        {"oversized", good + std::string(5000, '#'), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = PackageSignatureVerifier::pinned().verify(row.file);
        EXPECT_EQ(result.ok(), row.verifies) << (result.ok() ? "" : result.error().message);
        if (result.ok()) {
            // A successful check also hands back the statement it read, which must equal the one
            // that was signed.
            EXPECT_EQ(result.value(), kStatement);
        }
    }
}

TEST(PackageSignatureTest, AKeyThatIsNotEd25519VerifiesNothing) {
    const std::string good = signedFile(kStatement, developmentKey());
    // Text that isn't a key must fail at verification, without a crash, even for a correctly
    // signed file.
    EXPECT_FALSE(PackageSignatureVerifier("not a key").verify(good).ok());
    // A pinned key of another type is refused outright, not used.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    ASSERT_TRUE(ec && bio && PEM_write_bio_PUBKEY(bio.get(), ec.get()) == 1);
    char* pem = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero. The text is
    // therefore copied by its length, while the BIO is still alive.
    long size = BIO_get_mem_data(bio.get(), &pem);
    EXPECT_FALSE(PackageSignatureVerifier(std::string(pem, static_cast<std::size_t>(size)))
                     .verify(good)
                     .ok());
}

TEST(PackageSignatureTest, DigestReadInPiecesMatchesTheWholeAndIsLowerCaseHex) {
    test::TempDir dir;
    ASSERT_TRUE(writeFileAtomically(dir.file("abc"), "abc") == std::nullopt);
    // The published SHA-256 example for "abc", which ties the result to the standard and not just
    // to OpenSSL's answer below.
    EXPECT_EQ(sha256ForFile(dir.file("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that can't be opened gives no digest, not the digest of empty input.
    EXPECT_FALSE(sha256ForFile(dir.file("missing")));

    const std::size_t mib = 1 << 20;
    // Sizes around the 1 MiB piece: empty, one byte short, exact, one byte over, and several
    // pieces with a short tail.
    for (std::size_t size : {std::size_t(0), mib - 1, mib, mib + 1, 3 * mib + 5}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // The i / 4096 term shifts the pattern by one every 4 KiB, so neighbouring blocks differ:
        // byte 0 is 0, byte 4096 is 1.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
        ASSERT_TRUE(writeFileAtomically(dir.file("f"), data) == std::nullopt);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Hashes the whole buffer in one call, as the reference for the digest read in pieces.
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
        EXPECT_EQ(sha256ForFile(dir.file("f")), lowerHex(digest, length));
    }
}
