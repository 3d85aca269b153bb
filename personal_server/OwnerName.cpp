/*
 * Turns certificate text or an e-mail address into a name. The certificate path cuts out the text
 * between the PEM markers, decodes it to DER, lets OpenSSL parse that and reads the subject's
 * common name as UTF-8; a failure at one of these steps gives none. The e-mail path is a plain
 * character filter and can't fail.
 */
#include "personal_server/OwnerName.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace kova {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
    std::string clean;
    for (char c : text) {
        if (isBase64Character(c)) clean.push_back(c);
    }
    // EVP_DecodeBlock works in groups of four characters. The limit of 1,048,576 characters also
    // keeps the cast to int in range.
    if (clean.empty() || clean.size() % 4 != 0 || clean.size() > (1u << 20)) return std::nullopt;
    std::vector<unsigned char> bytes(clean.size() / 4 * 3);
    const int length =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                        static_cast<int>(clean.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(length);
    // "TQ==" decodes to three bytes; its two padding characters take the size down to the one real
    // byte.
    for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '=' && size > 0; --i) --size;
    bytes.resize(size);
    return bytes;
}

}  // namespace

std::optional<std::string> certificateCommonName(const std::string& pem) {
    const auto begin = pem.find(kBegin);
    if (begin == std::string::npos) return std::nullopt;
    const auto bodyStart = begin + kBegin.size();
    // The search starts after the opening marker, so only the first certificate of a chain is
    // read.
    const auto end = pem.find(kEnd, bodyStart);
    if (end == std::string::npos) return std::nullopt;
    const auto der = decodeBase64(pem.substr(bodyStart, end - bodyStart));
    if (!der) return std::nullopt;
    // d2i_X509 moves the pointer it is given, so it gets a copy and the buffer itself stays in
    // place.
    const unsigned char* cursor = der->data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &cursor, static_cast<long>(der->size())), &X509_free);
    if (!cert) return std::nullopt;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    // Starting at -1 searches from the first entry; with several common names the first one is
    // taken.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 buffer on success; it is copied into the string and then
    // released with OPENSSL_free.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return std::nullopt;
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    if (name.empty()) return std::nullopt;
    return name;
}

std::string sanitisedEmail(const std::string& email) {
    std::string out;
    for (char c : email) {
        const auto byte = static_cast<unsigned char>(c);
        // One "_" per character: a multi-byte UTF-8 sequence counts at its first byte.
        if (byte >= 0x80 && byte < 0xC0) continue;
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '@' || c == '.' || c == '_' || c == '-';
        out.push_back(kept ? c : '_');
    }
    return out;
}

}  // namespace kova
