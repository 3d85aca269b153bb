// What one server probe found, the target a server record is probed as, and the key
// results are stored under (records with the same host and port share one result).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/Json.h"

namespace kova {

struct KOVAProbeResult {
    // Reach values.
    static constexpr std::int64_t kNotAttempted = 0;  // the host name did not resolve
    static constexpr std::int64_t kReachable = 1;     // at least one valid echo
    static constexpr std::int64_t kUnreachable = 3;   // no valid echo, or no socket

    std::int64_t rttMs = -1;      // smallest latency in whole milliseconds; -1 not measured
    std::int64_t speedKBps = -1;  // kilobytes (1024 bytes) per second; -1 not measured
    std::int64_t reach = kNotAttempted;

    friend bool operator==(const KOVAProbeResult&, const KOVAProbeResult&) = default;
};

// Probe key -> result.
using ProbeResults = std::map<std::string, KOVAProbeResult>;

// The port probed when a record names none.
inline constexpr long kDefaultProbePort = 1194;

// "host:port>kind"; an absent host or kind is written as empty.
[[nodiscard]] std::string keyForHost(const std::optional<std::string>& host, long port,
                                     const std::optional<std::string>& exit);

// The probe target of a server record: {"host", "port", "exit": "echo", "secret",
// "ballast"}; none when the record has no non-empty text "host". "secret" and "ballast"
// are cut to signed 32 bits.
[[nodiscard]] std::optional<Json> targetForServer(const Json& record);

// The key a target's result is stored under; its kind defaults to its host.
[[nodiscard]] std::string keyForTarget(const Json& target);

// keyForTarget(*targetForServer(record)) without building the target: none when the
// record has no target. The second form writes the key into `key` (reusing its storage,
// for callers that key many records) and returns false, leaving `key` unspecified, when
// there is none.
[[nodiscard]] std::optional<std::string> keyForServer(const Json& record);
[[nodiscard]] bool keyForServer(const Json& record, std::string& key);

}  // namespace kova
