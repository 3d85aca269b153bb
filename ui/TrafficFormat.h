// The traffic counters of the message line: "↓<received>  ↑<sent>".
#pragma once

#include <cstdint>
#include <string>

namespace kova {

// "%.1f" of the count in B, KB, MB or GB (1024 steps), left-padded to 5 characters,
// then the unit; bytes are "B " so that every unit is two characters wide.
[[nodiscard]] std::string formatTrafficBytes(std::uint64_t bytes);
[[nodiscard]] std::string trafficLine(std::uint64_t received, std::uint64_t sent);

}  // namespace kova
