// How a server record is shown: its title, its country's name and its flag.
// Pure functions; the country name reads ICU's default locale (set from the
// interface language at start-up), so call them on the main queue like the rest
// of the user interface.
#pragma once

#include <string>
#include <string_view>

#include "discovery/ServerRecord.h"

namespace kova {

// "Country (name)" for a public server, the name alone for a personal one; falls back
// to the host, then to whichever of name and country exists.
[[nodiscard]] std::string KOVAServerDisplayTitle(const ServerRecord& server);

// The name of a two-letter country code in the current locale: a few names are fixed
// by us (English and Russian columns, chosen by the locale's language), the rest come
// from ICU, else the upper-cased code. An empty code gives the empty text.
[[nodiscard]] std::string KOVACountryNameForCode(std::string_view code);
// The same for an explicit ICU locale id ("ru_RU", "de", "en_US").
[[nodiscard]] std::string KOVACountryNameForCode(std::string_view code, const char* localeId);

// The regional-indicator flag of a two-character code, else the empty text.
[[nodiscard]] std::string KOVAFlagForCountryCode(std::string_view code);

}  // namespace kova
