// An event sink that keeps every request, for tests of the event reporter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/EventSink.h"

namespace kova::test {

class RecordingEventSink final : public EventSink {
  public:
    struct Sent {
        long long userId;
        long long serverId;
        std::string type;
        std::string details;
        std::optional<Json> data;
        std::string traceId;
        long long seq;
    };

    void sendEventWithUserId(long long userId, long long serverId, const std::string& type,
                             const std::string& details, const std::optional<Json>& data,
                             const std::string& traceId, long long seq) override {
        // Filled by position, so the order must match the fields of Sent; two swapped ids or texts
        // would still compile.
        sent.push_back({userId, serverId, type, details, data, traceId, seq});
    }
    long long userId() const override { return user; }
    std::string baseURL() const override { return route; }

    // Kept in sending order, so the newest event is at the back.
    std::vector<Sent> sent;
    // Tests set user and route directly, and the reporter sees them through userId() and
    // baseURL().
    long long user = 0;
    std::string route;
};

}  // namespace kova::test
