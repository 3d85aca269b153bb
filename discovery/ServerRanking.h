// Orders server records for display and automatic choice, and annotates copies of
// them with probe figures. Pure functions of their arguments; any thread.
//
// Order: personal servers first, censored ones last, the rest between; within a tier
// lower "priority" first (absent = 999); then directory order. Probe figures never
// change the order, only the annotations and the automatic choice.
#pragma once

#include <optional>

#include "discovery/ProbeResult.h"
#include "discovery/ServerRecord.h"

namespace kova {

// The class of one probe result (none: no result).
[[nodiscard]] AccessClass accessClassFor(const std::optional<KOVAProbeResult>& result);

// Ranked copies of `servers` with "rtt", "speed", "reach" and "access" set from the
// result under each record's probe key (records without a host stay unmeasured).
// Copies share their fields with the input; the input is never annotated.
[[nodiscard]] ServerList KOVARankServers(const ServerList& servers, const ProbeResults& results);

// The first ranked record that the probes did not find unreachable; the first record
// when all are; none for an empty list.
[[nodiscard]] std::optional<ServerRecord> KOVAPreselectedServer(const ServerList& ranked);

}  // namespace kova
