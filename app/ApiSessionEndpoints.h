// The session's backend calls over the API client: "/login" with e-mail and password
// or with the stored token, "/web-token", and the client's web-site base.
// Main queue; each completion runs once, on the main queue, after the call returned.
// The endpoints and the client must outlive this object.
#pragma once

#include "account/SessionEndpoints.h"
#include "api/APIEndpoints.h"

namespace kova {

class ApiSessionEndpoints final : public SessionEndpoints {
  public:
    ApiSessionEndpoints(APIEndpoints& endpoints, APIClient& client)
        : endpoints_(endpoints), client_(client) {}

    void loginWithEmail(const std::string& email, const std::string& password,
                        SessionCompletion completion) override;
    void refreshSessionWithToken(const std::string& token, SessionCompletion completion) override;
    void requestWebTokenWithToken(const std::string& token, TextCompletion completion) override;
    std::string siteURL() const override { return client_.siteURL(); }

  private:
    APIEndpoints& endpoints_;
    APIClient& client_;
};

}  // namespace kova
