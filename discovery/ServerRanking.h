// Orders server records for display and automatic choice, and annotates copies of
// them with probe figures. Pure functions of their arguments; any thread.
//
// Order: personal servers first, censored ones last, the rest between; within a tier
// lower "priority" first (absent = 999); then directory order. Probe figures never
// change the order, only the annotations and the automatic choice.
#pragma once

#include <optional>

#include "core/Json.h"
#include "discovery/ProbeResult.h"

namespace kova {

// Quality classes of the "access" annotation.
enum class AccessClass : int { Unmeasured = 0, Unreachable = 1, Weak = 2, Fair = 3, Good = 4 };

// The class of one probe result (none: no result).
[[nodiscard]] AccessClass accessClassFor(const std::optional<KOVAProbeResult>& result);

// Ranked copies of `servers` with "rtt", "speed", "reach" and "access" added. Anything
// but a non-empty array gives an empty array.
[[nodiscard]] Json KOVARankServers(const Json& servers, const ProbeResults& results);

// The first ranked record that the probes did not find unreachable; the first record
// when all are; none for an empty list.
[[nodiscard]] std::optional<Json> KOVAPreselectedServer(const Json& ranked);

}  // namespace kova
