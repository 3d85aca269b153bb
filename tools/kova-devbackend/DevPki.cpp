/*
 * Builds a certificate authority in memory with OpenSSL, issues server and client certificates
 * from it, and hands everything out as PEM text. DevPki::create makes the authority's key and
 * certificate first, because the issued certificates are signed with them; the server pair and the
 * static key follow, and the first failure abandons the whole object. Client pairs are made later
 * by clientFor, which shares the issue, makeCert and addExtension path with the server pair and
 * caches its results by common name under a mutex. Owning pointers hold the OpenSSL keys,
 * certificates and BIOs, so an early return frees them.
 */
#include "tools/kova-devbackend/DevPki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <vector>

namespace kova::devbackend {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// 825 days, or 71,280,000 seconds, as the long offset that X509_gmtime_adj takes.
constexpr long kValidSeconds = 825L * 24 * 3600;

PkeyPtr makeKey() {
    return PkeyPtr(EVP_EC_gen("P-256"));
}

// The pointer obtained here still belongs to the BIO, so the text is copied into a string before
// the caller's BioPtr frees the buffer. An empty BIO counts as failure.
std::optional<std::string> bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) return std::nullopt;
    return std::string(data, static_cast<size_t>(length));
}

std::optional<std::string> certPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
    return bioText(bio.get());
}

// The null cipher makes OpenSSL write the key unencrypted, which is why no passphrase or callback
// is passed.
std::optional<std::string> keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    return bioText(bio.get());
}

// Parses `value` in OpenSSL's configuration syntax, with the context telling it which certificates
// are subject and issuer. The value "hash" is computed from the subject's public key, so that key
// must be set on `cert` beforehand. X509_add_ext stores its own copy, so the extension is freed
// here whether or not adding it worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

enum class Role { Authority, Server, Client };

// A certificate for `key`, signed by `issuerKey` (itself when issuer is null).
X509Ptr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 Role role) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // A first byte of 0xE3 becomes 0x63, for example, so the DER integer needs no extra leading
    // zero byte and stays within 16 bytes.
    serial[0] &= 0x7F;  // positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    // The version field counts from zero, so 2 means X.509 v3, the version that permits
    // extensions.
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // Starting an hour in the past lets a peer whose clock runs slightly behind accept the new
    // certificate. The end is also counted from now, so the full span is 825 days plus one hour.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(
                   name, "CN", MBSTRING_UTF8,
                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
    // A self-signed certificate copies its issuer name from its own subject, so the common name
    // has to be added before this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
    if (!ok) return nullptr;
    // Extensions go in before signing because the signature covers them. Server and client differ
    // only in extended key usage, and the "remote-cert-tls server" line in clientTemplate relies
    // on serverAuth to reject a client certificate posing as a server.
    switch (role) {
        case Role::Authority:
            ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                 addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                 addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
            break;
        case Role::Server:
            ok = addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                 addExtension(cert.get(), signer, NID_key_usage,
                              "critical,digitalSignature,keyAgreement") &&
                 addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
            break;
        case Role::Client:
            ok = addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                 addExtension(cert.get(), signer, NID_key_usage,
                              "critical,digitalSignature,keyAgreement") &&
                 addExtension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
            break;
    }
    if (!ok) return nullptr;
    // X509_sign returns the signature length on success, not 1, hence the test against zero.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// Each call generates a new key pair. The OpenSSL objects are released on return and only their
// PEM text survives.
std::optional<CertAndKey> issue(const std::string& commonName, X509* caCert, EVP_PKEY* caKey,
                                Role role) {
    PkeyPtr key = makeKey();
    if (!key) return std::nullopt;
    X509Ptr cert = makeCert(commonName, key.get(), caCert, caKey, role);
    if (!cert) return std::nullopt;
    auto certText = certPem(cert.get());
    auto keyText = keyPem(key.get());
    if (!certText || !keyText) return std::nullopt;
    return CertAndKey{*certText, *keyText};
}

}  // namespace

struct DevPki::Authority {
    PkeyPtr key;
    X509Ptr cert;
};

DevPki::DevPki() : authority_(std::make_unique<Authority>()) {}
// Defaulted here, not in the header, because destroying the unique_ptr needs the complete
// Authority type.
DevPki::~DevPki() = default;

std::optional<std::string> makeOpenVpnStaticKey() {
    unsigned char bytes[256];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    std::string text = "-----BEGIN OpenVPN Static key V1-----\n";
    char hex[3];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
        // Breaks the line after bytes 15, 31 and so on up to 255, so the last hex line is already
        // ended when the END marker is appended.
        if (i % 16 == 15) text += '\n';
    }
    text += "-----END OpenVPN Static key V1-----\n";
    return text;
}

Result<std::unique_ptr<DevPki>> DevPki::create() {
    auto failed = [](const char* what) {
        return Error{"DevPki", -1, std::string("could not create ") + what};
    };
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<DevPki> pki(new DevPki());
    pki->authority_->key = makeKey();
    if (!pki->authority_->key) return failed("the authority key");
    pki->authority_->cert = makeCert("KOVA Dev CA", pki->authority_->key.get(), nullptr,
                                     pki->authority_->key.get(), Role::Authority);
    if (!pki->authority_->cert) return failed("the authority certificate");
    auto ca = certPem(pki->authority_->cert.get());
    if (!ca) return failed("the authority certificate");
    pki->caPem_ = *ca;
    auto server = issue("kova-dev-server", pki->authority_->cert.get(), pki->authority_->key.get(),
                        Role::Server);
    if (!server) return failed("the server certificate");
    pki->server_ = *server;
    auto tls = makeOpenVpnStaticKey();
    if (!tls) return failed("the tls-crypt key");
    pki->tlsCrypt_ = *tls;
    return Result<std::unique_ptr<DevPki>>(std::move(pki));
}

std::optional<CertAndKey> DevPki::clientFor(const std::string& commonName) {
    // The lock stays held while the key is generated, so two simultaneous calls for one name yield
    // the same certificate, and calls for other names wait. A failure is not cached, so the next
    // call tries again.
    std::lock_guard lock(mutex_);
    auto it = clients_.find(commonName);
    if (it != clients_.end()) return it->second;
    auto made = issue(commonName, authority_->cert.get(), authority_->key.get(), Role::Client);
    if (made) clients_.emplace(commonName, *made);
    return made;
}

}  // namespace kova::devbackend
