// The split modes' preference keys and list names. Any mode other than 2 selects the
// bypass list's keys and name.
#pragma once

#include <string>

#include "core/UserDefaults.h"

namespace kova {

inline constexpr int kSplitModeOff = 0;
inline constexpr int kSplitModeBypass = 1;
inline constexpr int kSplitModeOnly = 2;

[[nodiscard]] const char* textKeyForMode(long long mode);
[[nodiscard]] const char* resolvedKeyForMode(long long mode);
// "white" for the only list, "black" for the bypass list.
[[nodiscard]] const char* listParamForMode(long long mode);

// The stored "SplitTunnelMode"; absent reads as 0.
[[nodiscard]] long long currentSplitMode(const UserDefaults& defaults);

}  // namespace kova
