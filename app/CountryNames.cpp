/*
 * Finds the name for a country code in a small table of Russian short forms first when the
 * language is "ru", and otherwise through ICU, turning an answer that only echoes the code into no
 * name.
 */
#include "app/CountryNames.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <map>

namespace kova {

namespace {

const std::map<std::string, std::string>& russianOverrides() {
    static const std::map<std::string, std::string> table = {
        {"US", "США"},
        {"UK", "Великобритания"},
        {"GB", "Великобритания"},
        {"AE", "ОАЭ"},
    };
    return table;
}

// ICU answers a code it has no name for with the code itself: that is no name.
std::optional<std::string> displayCountry(const std::string& code, const icu::Locale& in) {
    if (code.empty()) return std::nullopt;
    // An empty language with a country gives a region-only locale, which is all getDisplayCountry
    // reads.
    const icu::Locale region("", code.c_str());
    if (region.isBogus()) return std::nullopt;
    icu::UnicodeString name;
    region.getDisplayCountry(in, name);
    if (name.isEmpty()) return std::nullopt;
    std::string out;
    name.toUTF8String(out);
    // ICU puts the region in upper case, so the echo of a lower-case code matches getCountry() but
    // not the input.
    if (out == code || out == region.getCountry()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> localizedCountryNameForCode(const std::string& code,
                                                       const std::string& language) {
    if (language == "ru") {
        // The match is exact: "us" misses the table and goes on to ICU.
        if (auto it = russianOverrides().find(code); it != russianOverrides().end()) {
            return it->second;
        }
        return displayCountry(code, icu::Locale("ru_RU"));
    }
    return displayCountry(code, icu::Locale::getDefault());
}

}  // namespace kova
