/*
 * Keeps the accounts and live tokens of the development backend in memory. Login, refresh and the
 * test hook all end in openSession, which maps a new random token to an e-mail address; looking up
 * a token goes back from that address to the account. Public methods that touch the token maps
 * take the mutex themselves, and openSession relies on its caller holding it.
 */
#include "tools/kova-devbackend/AccountBook.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>

namespace kova::devbackend {

namespace {

// Compares without an early exit, so response times say nothing about a password.
bool sameSecret(const std::string& a, const std::string& b) {
    // The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both
    // buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Gives 64 characters, two per byte; "%02x" keeps the leading zero, so 10 becomes "0a". The result
// is empty if the random generator fails.
std::string randomToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    std::string text;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

AccountBook::AccountBook(std::vector<Account> accounts) : accounts_(std::move(accounts)) {}

// Call with mutex_ held. It must not lock again, since std::mutex is not recursive and would
// deadlock. A failed token is turned away here, so the empty string never becomes a session key.
std::optional<std::string> AccountBook::openSession(const std::string& email) {
    std::string token = randomToken();
    if (token.empty()) return std::nullopt;
    sessions_[token] = email;
    return token;
}

std::optional<std::string> AccountBook::login(const std::string& email,
                                              const std::string& password) {
    std::lock_guard lock(mutex_);
    for (const Account& account : accounts_) {
        if (account.email == email && sameSecret(account.password, password)) {
            return openSession(email);
        }
    }
    return std::nullopt;
}

std::optional<std::string> AccountBook::refresh(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (token.empty() || it == sessions_.end()) return std::nullopt;
    // Passes a reference into sessions_ while openSession inserts there; this works because
    // inserting into a std::map leaves references to existing entries valid.
    return openSession(it->second);
}

std::optional<std::string> AccountBook::sessionFor(const std::string& email) {
    std::lock_guard lock(mutex_);
    for (const Account& account : accounts_) {
        if (account.email == email) return openSession(email);
    }
    return std::nullopt;
}

std::optional<Account> AccountBook::accountForToken(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (token.empty() || it == sessions_.end()) return std::nullopt;
    // A session stores just the e-mail address, so the account is looked up on each call and
    // returned as a copy that stays usable after the lock is released.
    for (const Account& account : accounts_) {
        if (account.email == it->second) return account;
    }
    return std::nullopt;
}

std::optional<Account> AccountBook::accountForHeader(const std::string& header) const {
    constexpr std::string_view kScheme = "Bearer ";
    // A prefix test that respects case: "Bearer abc" passes on "abc". A bare "Bearer " passes on
    // an empty token, which accountForToken refuses. No lock is taken here because accountForToken
    // takes it.
    if (header.rfind(kScheme, 0) != 0) return std::nullopt;
    return accountForToken(header.substr(kScheme.size()));
}

std::string AccountBook::issueWebToken(const Account&) {
    std::string token = randomToken();
    std::lock_guard lock(mutex_);
    webTokens_.insert(token);
    return token;
}

}  // namespace kova::devbackend
