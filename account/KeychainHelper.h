// The account's secrets in the user's secret store: the session token and the e-mail
// and password last used to sign in, as items of the service "net.kova.vpn". It keeps
// no state of its own: every operation goes to the store (and, for the one-time token
// migration, to the user defaults).
//
// Store errors never reach the user: saves and deletes answer a boolean and write the
// status to the system log, reads answer none. A locked or missing store therefore
// looks like a signed-out user. Main queue only; the references must outlive it.
#pragma once

#include <optional>
#include <string>

#include "account/SecretStore.h"
#include "core/SystemLog.h"
#include "core/UserDefaults.h"

namespace kova {

class KeychainHelper {
  public:
    static constexpr const char* kService = "net.kova.vpn";
    static constexpr const char* kAuthTokenAccount = "authToken.2";
    static constexpr const char* kLegacyAuthTokenAccount = "authToken";
    static constexpr const char* kEmailAccount = "loginEmail";
    static constexpr const char* kPasswordAccount = "loginPassword";
    // User default: the move from "authToken" to "authToken.2" has been tried.
    static constexpr const char* kMigratedKey = "kovaKeychainTokenMigrated";

    KeychainHelper(SecretStore& store, UserDefaults& defaults, SystemLog& systemLog)
        : store_(store), defaults_(defaults), systemLog_(systemLog) {}

    // Replaces the account's item (delete, then add; a duplicate becomes an update).
    // A value that is not UTF-8 is refused without a log line.
    [[nodiscard]] bool saveValue(const std::string& value, const std::string& account) const;
    // None when there is no item, its data is not UTF-8, or it is empty.
    [[nodiscard]] std::optional<std::string> retrieveValueForAccount(
        const std::string& account) const;
    // A missing item counts as deleted.
    [[nodiscard]] bool deleteValueForAccount(const std::string& account) const;

    [[nodiscard]] bool saveAuthToken(const std::string& token) const;
    // "authToken.2", else (once per user) the old "authToken" moved over to it.
    [[nodiscard]] std::optional<std::string> retrieveAuthToken() const;
    // Deletes "authToken", then "authToken.2"; answers the second deletion's result.
    [[nodiscard]] bool deleteAuthToken() const;

    [[nodiscard]] bool saveEmail(const std::string& email, const std::string& password) const;
    [[nodiscard]] std::optional<std::string> retrieveEmail() const;
    [[nodiscard]] std::optional<std::string> retrievePassword() const;
    [[nodiscard]] bool deleteCredentials() const;
    [[nodiscard]] bool deleteAll() const;

    // Whether a secret service answers; without one nothing outlives this run.
    [[nodiscard]] bool storeAvailable() const { return store_.isAvailable(); }

  private:
    SecretStore& store_;
    UserDefaults& defaults_;
    SystemLog& systemLog_;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
[[nodiscard]] bool isValidUtf8(const std::string& text);

}  // namespace kova
