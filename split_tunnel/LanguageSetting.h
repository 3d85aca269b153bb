// The interface language: "system", "en" or "ru" under "Language". It is applied once
// at process start, before the application object exists and before any text is
// looked up, by setting gettext's LANGUAGE and ICU's default locale; a change takes
// effect at the next launch.
#pragma once

#include <optional>
#include <string>

#include "core/UserDefaults.h"

namespace kova {

// The settings pop-up's choices, in order: "System", "English", "Русский".
inline constexpr const char* kLanguageValues[] = {"system", "en", "ru"};

// Reads "Language" (default "system") and applies it unless it is "system" or not a
// usable language tag. Returns the language applied, nothing for the system's own.
std::optional<std::string> applyLanguageSetting(UserDefaults& defaults);

// Stores the pop-up's choice: index 1 "en", 2 "ru", anything else "system".
void languageChanged(UserDefaults& defaults, int index);

// The pop-up index for the stored language: a value other than "en" or "ru" shows
// as "System" (0).
[[nodiscard]] int languagePopupIndex(const UserDefaults& defaults);

// Makes `language` the one texts are translated into (gettext) and locale-dependent
// names are given in (ICU).
void applyInterfaceLanguage(const std::string& language);

}  // namespace kova
