/*
 * Saves, reads and deletes single items through the SecretStore; the token, e-mail and password
 * calls are built on those general operations. Text is checked as UTF-8 both on its way in and on
 * its way out. Reading the token can also write: when the current item yields nothing, a single
 * pass guarded by a user default moves the token over from the old account name.
 */
#include "account/KeychainHelper.h"

#include <unicode/ustring.h>

#include <climits>

namespace kova {

bool isValidUtf8(const std::string& text) {
    // ICU takes the length as an int32_t, so a longer text must be turned away before the cast
    // below narrows its size.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Preflighting only: ill-formed input is reported without converting anything.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    // Without a destination buffer, well-formed non-empty text ends in ICU's buffer overflow
    // status. That is expected here, so only the two statuses for bad input count as invalid.
    return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR;
}

bool KeychainHelper::saveValue(const std::string& value, const std::string& account) const {
    if (!isValidUtf8(value)) return false;
    // Whatever was there goes first, so that exactly one item remains.
    (void)store_.remove(kService, account);
    SecretStatus status = store_.add(kService, account, value);
    // The removal's result was ignored, so the old item may still be there and make the add answer
    // DuplicateItem; updating it gives the same end state.
    if (status == SecretStatus::DuplicateItem) status = store_.update(kService, account, value);
    if (status != SecretStatus::Success) {
        systemLog_.write("KOVA: Keychain save failed for " + account + " (" +
                         std::to_string(static_cast<int>(status)) + ")");
    }
    return status == SecretStatus::Success;
}

std::optional<std::string> KeychainHelper::retrieveValueForAccount(
    const std::string& account) const {
    SecretQuery found = store_.query(kService, account);
    if (found.status != SecretStatus::Success) return std::nullopt;
    // saveValue accepts an empty value, but it reads back as none, just like an item that was
    // never saved.
    if (found.data.empty() || !isValidUtf8(found.data)) return std::nullopt;
    return std::move(found.data);
}

bool KeychainHelper::deleteValueForAccount(const std::string& account) const {
    const SecretStatus status = store_.remove(kService, account);
    if (status == SecretStatus::Success || status == SecretStatus::ItemNotFound) return true;
    systemLog_.write("KOVA: Keychain delete failed for " + account + " (" +
                     std::to_string(static_cast<int>(status)) + ")");
    return false;
}

bool KeychainHelper::saveAuthToken(const std::string& token) const {
    return saveValue(token, kAuthTokenAccount);
}

std::optional<std::string> KeychainHelper::retrieveAuthToken() const {
    if (auto token = retrieveValueForAccount(kAuthTokenAccount)) return token;
    // The flag is set on the first miss even when there is no old item, so later misses cost one
    // query instead of two.
    if (defaults_.boolValue(kMigratedKey, false)) return std::nullopt;
    // Set before trying, so that a migration that fails is not tried on every launch.
    defaults_.set(kMigratedKey, true);
    auto legacy = retrieveValueForAccount(kLegacyAuthTokenAccount);
    if (!legacy) return std::nullopt;
    (void)saveAuthToken(*legacy);
    (void)deleteValueForAccount(kLegacyAuthTokenAccount);
    return legacy;
}

bool KeychainHelper::deleteAuthToken() const {
    (void)deleteValueForAccount(kLegacyAuthTokenAccount);
    return deleteValueForAccount(kAuthTokenAccount);
}

bool KeychainHelper::saveEmail(const std::string& email, const std::string& password) const {
    // Both saves run before the results are combined; joining the calls with && would skip the
    // password whenever the e-mail failed.
    const bool emailSaved = saveValue(email, kEmailAccount);
    const bool passwordSaved = saveValue(password, kPasswordAccount);
    return emailSaved && passwordSaved;
}

std::optional<std::string> KeychainHelper::retrieveEmail() const {
    return retrieveValueForAccount(kEmailAccount);
}

std::optional<std::string> KeychainHelper::retrievePassword() const {
    return retrieveValueForAccount(kPasswordAccount);
}

bool KeychainHelper::deleteCredentials() const {
    const bool emailDeleted = deleteValueForAccount(kEmailAccount);
    const bool passwordDeleted = deleteValueForAccount(kPasswordAccount);
    return emailDeleted && passwordDeleted;
}

bool KeychainHelper::deleteAll() const {
    // Results are kept in variables for the same reason as in saveEmail: a failed token deletion
    // must not leave the credentials untried.
    const bool tokenDeleted = deleteAuthToken();
    const bool credentialsDeleted = deleteCredentials();
    return tokenDeleted && credentialsDeleted;
}

}  // namespace kova
