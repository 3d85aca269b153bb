// Connection events to the backend's "/event" operation, with the account number and
// route the backend client knows. Main queue only; sending is fire-and-forget.
// The endpoints and the client must outlive this object.
#pragma once

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "discovery/EventSink.h"

namespace kova {

class ApiEventSink final : public EventSink {
  public:
    ApiEventSink(APIEndpoints& endpoints, APIClient& client)
        : endpoints_(endpoints), client_(client) {}

    void sendEventWithUserId(long long userId, long long serverId, const std::string& type,
                             const std::string& details, const std::optional<Json>& data,
                             const std::string& traceId, long long seq) override;
    [[nodiscard]] long long userId() const override;
    [[nodiscard]] std::string baseURL() const override;

  private:
    APIEndpoints& endpoints_;
    APIClient& client_;
};

}  // namespace kova
