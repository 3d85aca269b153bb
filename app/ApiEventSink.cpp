#include "app/ApiEventSink.h"

namespace kova {

void ApiEventSink::sendEventWithUserId(long long userId, long long serverId,
                                       const std::string& type, const std::string& details,
                                       const std::optional<Json>& data, const std::string& traceId,
                                       long long seq) {
    // Every reported event has details and a sequence number, even an empty text.
    endpoints_.sendEventWithUserId(userId, serverId, type, details, data, traceId, seq);
}

long long ApiEventSink::userId() const {
    return client_.userId();
}

std::string ApiEventSink::baseURL() const {
    return client_.baseURL();
}

}  // namespace kova
