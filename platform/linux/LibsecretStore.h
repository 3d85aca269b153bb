// The secret store on the Secret Service (through libsecret): items carry the
// attributes "service" and "account", hold their value as bytes, and are added to
// the default collection (the user's login keyring), which the service keeps
// encrypted and unlocks with the user's session.
//
// Without a Secret Service on the session bus (no bus, or nothing owning or
// activating org.freedesktop.secrets) every operation answers Unavailable and
// nothing is written anywhere: there is no plaintext fallback.
//
// Calls block on D-Bus round trips; main queue only.
#pragma once

#include "account/SecretStore.h"

namespace kova {

class LibsecretStore final : public SecretStore {
  public:
    SecretStatus add(const std::string& service, const std::string& account,
                     const std::string& data) override;
    SecretQuery query(const std::string& service, const std::string& account) override;
    SecretStatus update(const std::string& service, const std::string& account,
                        const std::string& data) override;
    SecretStatus remove(const std::string& service, const std::string& account) override;
    bool isAvailable() override;
};

}  // namespace kova
