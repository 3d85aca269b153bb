// Key material the development backend hands out: one certificate authority, a server
// certificate for personal servers, client certificates per account and one tls-crypt
// static key. Everything is made fresh at start-up with OpenSSL (EC P-256 keys), so no
// key ever lives in the source tree.
//
// Thread-safe: clientFor() may be called from any server thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Error.h"

namespace kova::devbackend {

// A certificate and its private key, both PEM text.
struct CertAndKey {
    std::string certPem;
    std::string keyPem;
};

class DevPki {
  public:
    // Generates the authority, the server certificate and the tls-crypt key.
    [[nodiscard]] static Result<std::unique_ptr<DevPki>> create();

    const std::string& caPem() const { return caPem_; }
    const CertAndKey& server() const { return server_; }
    // "-----BEGIN OpenVPN Static key V1-----" block of 256 random bytes.
    const std::string& tlsCryptKey() const { return tlsCrypt_; }

    // A client certificate whose subject common name is `commonName`, made on first
    // use and kept for the process lifetime. Nothing when OpenSSL fails.
    [[nodiscard]] std::optional<CertAndKey> clientFor(const std::string& commonName);

    ~DevPki();
    DevPki(const DevPki&) = delete;
    DevPki& operator=(const DevPki&) = delete;

  private:
    struct Authority;
    DevPki();

    std::unique_ptr<Authority> authority_;
    std::string caPem_;
    CertAndKey server_;
    std::string tlsCrypt_;
    std::mutex mutex_;
    std::map<std::string, CertAndKey> clients_;
};

// An OpenVPN static key block (2048 random bits, 16 lines of 32 hex digits).
[[nodiscard]] std::optional<std::string> makeOpenVpnStaticKey();

}  // namespace kova::devbackend
