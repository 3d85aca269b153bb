// Dotted version texts compared the way the update check does it.
#pragma once

#include <string_view>

namespace kova {

// True when `candidate` is newer than `current`: both split at ".", compared component by
// component up to the longer length, each component read as the integer its leading
// digits form (0 when missing or not numeric). Equal versions are not newer.
[[nodiscard]] bool isVersion(std::string_view candidate, std::string_view current);

}  // namespace kova
