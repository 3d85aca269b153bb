// Country names for the connection log, in the interface language.
#pragma once

#include <optional>
#include <string>

namespace kova {

// With `language` "ru": a few fixed short forms ("US", "UK"/"GB", "AE"), else the
// name in the "ru_RU" locale. Otherwise the name in the current locale. None when
// the locale service has no name for the code.
[[nodiscard]] std::optional<std::string> localizedCountryNameForCode(const std::string& code,
                                                                     const std::string& language);

}  // namespace kova
