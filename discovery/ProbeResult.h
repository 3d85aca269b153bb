// What one server probe found, the target a server record is probed as, and the key
// results are stored under (records with the same host and port share one result).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "discovery/ServerRecord.h"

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
inline constexpr long kDefaultProbePort = ServerRecord::kDefaultProbePort;

// What one probe measures: a server's host and port, the kind of probe, and the
// obfuscation key and filler bound it uses.
struct ProbeTarget {
    std::string host;
    long long port = kDefaultProbePort;
    std::optional<std::string> exit = std::string("echo");  // the kind; none: the host
    std::int32_t secret = 0;
    std::int32_t ballast = 0;

    friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// "host:port>kind"; an absent host or kind is written as empty.
[[nodiscard]] std::string keyForHost(const std::optional<std::string>& host, long port,
                                     const std::optional<std::string>& exit);

// The probe target of a server record; none when the record has no host.
[[nodiscard]] std::optional<ProbeTarget> targetForServer(const ServerRecord& record);

// The key a target's result is stored under; its kind defaults to its host. Equal to
// the record's probeKey() for the target of a record.
[[nodiscard]] std::string keyForTarget(const ProbeTarget& target);

}  // namespace kova
