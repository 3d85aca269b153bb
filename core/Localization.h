// User-visible and logged texts are looked up with their English text as the key;
// the English text is the fallback. Backed by gettext (domain "kova").
#pragma once

#include <string>

namespace kova {

// Binds the "kova" text domain to `catalogueDir` (a folder holding
// <lang>/LC_MESSAGES/kova.mo). Call once at start-up, before any lookup.
void initLocalization(const std::string& catalogueDir);

// The translation of `english`, or `english` itself.
std::string L(const char* english);
inline std::string L(const std::string& english) {
    return L(english.c_str());
}

// printf-style formatting of an already looked-up format text. Numbers are written
// the same in every locale ("1.5", never "1,5"): these texts go to logs and events.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kova
