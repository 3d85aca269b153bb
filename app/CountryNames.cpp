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

std::optional<std::string> displayCountry(const std::string& code, const icu::Locale& in) {
    icu::UnicodeString name;
    icu::Locale("", code.c_str()).getDisplayCountry(in, name);
    if (name.isEmpty()) return std::nullopt;
    std::string out;
    name.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> localizedCountryNameForCode(const std::string& code,
                                                       const std::string& language) {
    if (language == "ru") {
        if (auto it = russianOverrides().find(code); it != russianOverrides().end()) {
            return it->second;
        }
        return displayCountry(code, icu::Locale("ru_RU"));
    }
    return displayCountry(code, icu::Locale::getDefault());
}

}  // namespace kova
