#include "split_tunnel/LanguageSetting.h"

#include <unicode/locid.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

// glibc's catalogue generation counter: bumped so that a changed LANGUAGE is honoured
// even if a text was looked up before.
extern "C" int _nl_msg_cat_cntr;

namespace kova {
namespace {

// A language tag as gettext and ICU take it ("ru", "pt_BR", "sr@latin"): anything
// else could name a folder outside the catalogues.
bool isUsableLanguageTag(const std::string& tag) {
    if (tag.empty() || tag.size() > 32 || tag.front() == '.') return false;
    for (const char c : tag) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '@' || c == '.';
        if (!ok) return false;
    }
    return tag.find("..") == std::string::npos;
}

}  // namespace

std::optional<std::string> applyLanguageSetting(UserDefaults& defaults) {
    defaults.registerDefaults(Json{{"Language", "system"}});
    const auto language = defaults.string("Language");
    defaults.flush();
    if (!language || *language == "system" || !isUsableLanguageTag(*language)) {
        return std::nullopt;
    }
    applyInterfaceLanguage(*language);
    return language;
}

void languageChanged(UserDefaults& defaults, int index) {
    const char* value = index == 2 ? "ru" : index == 1 ? "en" : "system";
    defaults.set("Language", value);
    defaults.flush();
}

int languagePopupIndex(const UserDefaults& defaults) {
    const auto language = defaults.string("Language");
    if (language == "en") return 1;
    if (language == "ru") return 2;
    return 0;
}

void applyInterfaceLanguage(const std::string& language) {
    ::setenv("LANGUAGE", language.c_str(), 1);
    // gettext ignores LANGUAGE in the "C" locale; the UTF-8 variant of it keeps every
    // other behaviour and lets the choice through. The environment says so too: the
    // application object sets the locale again from it when it is made.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (messages == nullptr || std::strcmp(messages, "C") == 0 ||
        std::strcmp(messages, "POSIX") == 0) {
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        const char* all = std::getenv("LC_ALL");
        if (all == nullptr || *all == '\0') ::setenv("LC_MESSAGES", "C.UTF-8", 1);
    }
    ++_nl_msg_cat_cntr;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(language.c_str()), status);
}

}  // namespace kova
