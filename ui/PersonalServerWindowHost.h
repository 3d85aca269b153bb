// What the personal-server window needs of the application controller: whether the
// VPN client is connected (a Mac cannot host while it is), disconnecting it, the
// sign-in token and a one-time web token for the people page, and the web site.
// Main queue only; the web token's completion runs once, on the main queue.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/SharedTypes.h"

namespace kova {

class PersonalServerWindowHost {
  public:
    virtual ~PersonalServerWindowHost() = default;

    [[nodiscard]] virtual ConnectionState connectionState() const = 0;
    virtual void disconnect() = 0;
    [[nodiscard]] virtual std::optional<std::string> authToken() const = 0;
    // None when the backend gave no token (or could not be asked).
    using WebTokenCompletion = std::function<void(std::optional<std::string> webToken)>;
    virtual void requestWebTokenWithToken(const std::string& token,
                                          WebTokenCompletion completion) = 0;
    // The web site's base address, without a trailing "/".
    [[nodiscard]] virtual std::string siteURL() const = 0;
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace kova
