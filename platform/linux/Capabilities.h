// Linux capability names as systemd units spell them ("CAP_NET_ADMIN"), and
// their numbers, so a service started without systemd can be held to the same
// CapabilityBoundingSet= as its unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kova {

// The set named by space-separated capability names, one bit per capability
// number; nothing when a name is unknown.
[[nodiscard]] std::optional<std::uint64_t> capabilitySetFromNames(const std::string& names);

}  // namespace kova
