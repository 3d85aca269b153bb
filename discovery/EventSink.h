// What the event reporter needs from the backend client: the "/event" request and
// two facts the API client knows. Implemented at the composition root over the API
// endpoints; tests record the calls. Main queue only.
#pragma once

#include <optional>
#include <string>

#include "core/Json.h"

namespace kova {

class EventSink {
  public:
    virtual ~EventSink() = default;

    // Sends one event, fire-and-forget. The request adds the device fields and leaves
    // out "user_id" and "server_id" when they are not greater than 0 and "data" when it
    // is not an object.
    virtual void sendEventWithUserId(long long userId, long long serverId, const std::string& type,
                                     const std::string& details, const std::optional<Json>& data,
                                     const std::string& traceId, long long seq) = 0;

    // The account id from the last login reply, 0 when unknown.
    [[nodiscard]] virtual long long userId() const = 0;
    // The API base that answered last (the "route"), empty when none has.
    [[nodiscard]] virtual std::string baseURL() const = 0;
};

}  // namespace kova
