// Accounts of the development backend and the tokens it hands out: session tokens from
// login (sent back as "x-auth-token: Bearer <token>") and one-time web sign-in tokens.
// In memory only. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/kova-devbackend/Scenario.h"

namespace kova::devbackend {

// 32 random bytes as lower-case hex.
[[nodiscard]] std::string randomToken();

class AccountBook {
  public:
    explicit AccountBook(std::vector<Account> accounts);

    // A new session for matching credentials; nothing otherwise.
    [[nodiscard]] std::optional<std::string> login(const std::string& email,
                                                   const std::string& password);
    // A new session for a holder of a valid session token; the old one stays valid.
    [[nodiscard]] std::optional<std::string> refresh(const std::string& token);
    // A new session without credentials (test hook).
    [[nodiscard]] std::optional<std::string> sessionFor(const std::string& email);

    [[nodiscard]] std::optional<Account> accountForToken(const std::string& token) const;
    // The account behind an "x-auth-token" value of the form "Bearer <token>".
    [[nodiscard]] std::optional<Account> accountForHeader(const std::string& header) const;

    [[nodiscard]] std::string issueWebToken(const Account& account);

  private:
    std::optional<std::string> openSession(const std::string& email);

    mutable std::mutex mutex_;
    std::vector<Account> accounts_;
    std::map<std::string, std::string> sessions_;  // token -> e-mail
    std::set<std::string> webTokens_;
};

}  // namespace kova::devbackend
