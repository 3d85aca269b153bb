// The agent's backend port over the API client's personal-server operations.
// The endpoints must outlive it.
#pragma once

#include "api/APIEndpoints.h"
#include "personal_server/HomeServerBackend.h"

namespace kova {

// Lets code written against HomeServerBackend reach the API client without depending on
// APIEndpoints. The overrides return void, so a caller learns of success or failure only from the
// completion it passed in.
class ApiHomeServerBackend final : public HomeServerBackend {
  public:
    explicit ApiHomeServerBackend(APIEndpoints& endpoints) : endpoints_(endpoints) {}

    // Takes a token but no serverId, whereas verify, online, offline, deregister and rename each
    // need both.
    void registerHomeServer(const std::string& token, const std::string& name, long port,
                            const std::string& publicIP, ObjectCompletion completion) override;
    void verifyHomeServer(std::int64_t serverId, const std::string& token,
                          VerifyCompletion completion) override;
    void onlineHomeServer(std::int64_t serverId, const std::string& token, long port,
                          const std::string& publicIP, OnlineCompletion completion) override;
    void offlineHomeServer(std::int64_t serverId, const std::string& token,
                           DoneCompletion completion) override;
    void deregisterHomeServer(std::int64_t serverId, const std::string& token,
                              DoneCompletion completion) override;
    void renameHomeServer(std::int64_t serverId, const std::string& name, const std::string& token,
                          DoneCompletion completion) override;
    void fetchPublicIPv4(AddressCompletion completion) override;
    void fetchGeo(ObjectCompletion completion) override;

  private:
    // Held by reference and not owned: it cannot be pointed at other endpoints later, which also
    // rules out assigning one backend to another.
    APIEndpoints& endpoints_;
};

}  // namespace kova
