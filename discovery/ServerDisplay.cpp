/*
 * Builds the texts a server is shown with. A title joins the country's name and the server's own
 * name; the country's name comes from a fixed table first and then from ICU, for the default or a
 * given locale. Flags are computed from the code's characters alone and consult neither the table
 * nor ICU's region names.
 */
#include "discovery/ServerDisplay.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cctype>

namespace kova {

namespace {

struct CountryOverride {
    const char* code;
    const char* english;
    const char* russian;
};

// Names we choose ourselves instead of the locale's.
constexpr CountryOverride kOverrides[] = {
    {"US", "USA", "США"},       {"GB", "UK", "Великобритания"},
    {"RU", "Ruzzia", "Роzzия"}, {"ZA", "South Africa", "ЮАР"},
    {"AE", "UAE", "ОАЭ"},       {"KR", "South Korea", "Южная Корея"},
};

// Uses the root locale so that the result does not depend on the user's language; under Turkish
// rules "i" would not become "I" and codes would stop matching.
std::string upperUtf8(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string countryName(std::string_view code, const icu::Locale& locale) {
    if (code.empty()) return "";
    std::string upper = upperUtf8(code);
    // Only the language part is compared, so "ru" and "ru_RU" both choose the Russian column.
    bool russian = std::string_view(locale.getLanguage()) == "ru";
    for (const auto& o : kOverrides) {
        if (upper == o.code) return russian ? o.russian : o.english;
    }
    icu::Locale region("", upper.c_str());
    // A code that ICU does not keep unchanged as the region is shown upper-cased instead of being
    // looked up.
    if (region.isBogus() || std::string_view(region.getCountry()) != upper) return upper;
    icu::UnicodeString name;
    region.getDisplayCountry(locale, name);
    std::string out;
    name.toUTF8String(out);
    // ICU answers with the code itself when it has no name; that is our fallback too.
    return out.empty() ? upper : out;
}

}  // namespace

std::string KOVACountryNameForCode(std::string_view code) {
    return countryName(code, icu::Locale::getDefault());
}

std::string KOVACountryNameForCode(std::string_view code, const char* localeId) {
    return countryName(code, icu::Locale(localeId));
}

std::string KOVAServerDisplayTitle(const ServerRecord& server) {
    std::string base =
        server->name && !server->name->empty() ? *server->name : server->host.value_or("");
    if (server->personal) return base;
    std::string country = KOVACountryNameForCode(server->country.value_or(""));
    // Country "US" and name "Fast" give "USA (Fast)" in English; with either part empty the other
    // stands alone, without brackets.
    if (!country.empty() && !base.empty()) return country + " (" + base + ")";
    return country.empty() ? base : country;
}

std::string KOVAFlagForCountryCode(std::string_view code) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
    // Counts code points, not bytes or UTF-16 units.
    if (text.countChar32() != 2) return "";
    text.toUpper(icu::Locale::getRoot());
    icu::UnicodeString flag;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        // The offset is U+1F1E6 minus 'A': 'D' is 68, and 68 + 127397 = 127465, which is U+1F1E9,
        // the regional indicator D.
        UChar32 symbol = c + 127397;
        // Upper-casing may lengthen a letter; never emit a value that is not a code point.
        if (symbol > 0x10FFFF || U_IS_SURROGATE(symbol)) return "";
        flag.append(symbol);
    }
    std::string out;
    flag.toUTF8String(out);
    return out;
}

}  // namespace kova
