// What the personal-server agent reads from the application controller: the sign-in,
// the account's names, whether the VPN is in use, the cached server directory (where
// the owner's certificate is), and the application log. Main queue only.
#pragma once

#include <optional>
#include <string>

#include "app/SharedTypes.h"
#include "core/Json.h"

namespace kova {

class PersonalServerAccount {
  public:
    virtual ~PersonalServerAccount() = default;
    [[nodiscard]] virtual std::optional<std::string> authToken() const = 0;
    [[nodiscard]] virtual std::optional<std::string> userName() const = 0;
    [[nodiscard]] virtual std::optional<std::string> userEmail() const = 0;
    [[nodiscard]] virtual ConnectionState connectionState() const = 0;
    // The cached directory document (its "servers" list), or none.
    [[nodiscard]] virtual const Json* cachedDirectory() const = 0;
    virtual void appendLog(const std::string& line) = 0;
};

}  // namespace kova
