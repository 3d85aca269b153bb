// What the session needs from the backend: signing in, refreshing a stored session,
// a one-time web sign-in token, and the web site's base address. Implemented at the
// composition root over the API endpoints; tests script the replies.
// Completions run exactly once, on the main queue, never from within the call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/Error.h"

namespace kova {

// A session: its token, and the account's display name and e-mail when the backend
// sent them.
struct SessionReply {
    std::string token;
    std::optional<std::string> name;
    std::optional<std::string> email;
};

class SessionEndpoints {
  public:
    // An error's code 401 means the credentials or the session were rejected.
    using SessionCompletion = std::function<void(Result<SessionReply>)>;
    using TextCompletion = std::function<void(Result<std::string>)>;

    virtual ~SessionEndpoints() = default;
    virtual void loginWithEmail(const std::string& email, const std::string& password,
                                SessionCompletion completion) = 0;
    virtual void refreshSessionWithToken(const std::string& token,
                                         SessionCompletion completion) = 0;
    virtual void requestWebTokenWithToken(const std::string& token, TextCompletion completion) = 0;
    // The web site's base address, without a trailing "/".
    [[nodiscard]] virtual std::string siteURL() const = 0;
};

}  // namespace kova
