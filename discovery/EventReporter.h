// Reports discovery and connection events to the backend while testing mode is on
// and the directory allows diagnostics. One instance per application run, created
// at the composition root; every operation runs on the main queue (nothing here is
// locked). Holds references to its sink and log, which must outlive it.
#pragma once

#include <optional>
#include <string>

#include "core/Json.h"
#include "core/SystemLog.h"
#include "discovery/EventSink.h"
#include "discovery/ServerRecord.h"

namespace kova {

class EventReporter {
  public:
    // Longest "details" text sent, in characters.
    static constexpr std::size_t kMaxDetailsCharacters = 128;

    // Logs "[Events] trace <id> (this app run)" to the system log.
    EventReporter(EventSink& sink, SystemLog& log);
    // With a fixed trace id (tests).
    EventReporter(EventSink& sink, SystemLog& log, std::string traceId);

    // "T" followed by 15 random upper-case hexadecimal digits.
    [[nodiscard]] static std::string makeTraceId();

    // Takes the directory's "diagnostics" flag: a number is its truth value, anything
    // else (absent, text, null) counts as true. Logs only when the flag changes.
    void updateFromDirectory(const Json& directory);
    void setTestMode(bool testMode) { testMode_ = testMode; }

    void reportDiscovery(const Json& servers);
    void reportConnect(const std::optional<ServerRecord>& server,
                       const std::optional<std::string>& picked, long long attempt);
    void reportFailure(const std::optional<std::string>& reason,
                       const std::optional<std::string>& stage,
                       const std::optional<ServerRecord>& server, long long elapsedMs,
                       bool willFailover);
    void reportSuccess(const std::optional<ServerRecord>& server, long long elapsedMs,
                       long long attempts, const std::optional<std::string>& verified);
    void reportError(const std::optional<std::string>& reason,
                     const std::optional<ServerRecord>& server, long long connectedSeconds);
    void reportDisconnect(const std::optional<std::string>& reason,
                          const std::optional<ServerRecord>& server, long long connectedSeconds);

    // Sends one event when enabled and in testing mode; otherwise nothing happens and
    // the sequence number stays. `server` is the record concerned, if any.
    void sendType(const std::string& type, const std::string& details,
                  const std::optional<ServerRecord>& server, const Json& data);

    // Adds country, host, first protocol, obfuscation and probe figures of a record.
    static void addServerInfo(const std::optional<ServerRecord>& server, Json& data);

    [[nodiscard]] bool enabled() const { return enabled_; }
    [[nodiscard]] bool testMode() const { return testMode_; }
    [[nodiscard]] const std::string& traceId() const { return traceId_; }
    [[nodiscard]] long long seq() const { return seq_; }

  private:
    EventSink& sink_;
    SystemLog& log_;
    bool enabled_ = true;
    bool testMode_ = false;
    std::string traceId_;
    long long seq_ = 0;
};

// The first `maxCharacters` characters (code points) of UTF-8 text; never cuts a
// character in half.
[[nodiscard]] std::string truncateCharacters(const std::string& text, std::size_t maxCharacters);

}  // namespace kova
