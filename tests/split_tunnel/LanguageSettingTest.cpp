// The interface language is applied before any text is looked up: gettext's LANGUAGE
// and ICU's default locale. Each case runs in a child process, since both are process
// state.
#include "split_tunnel/LanguageSetting.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <cstring>

#include "core/Localization.h"

namespace kova {
namespace {

// Exits 0 when the stored language gives the expected LANGUAGE, ICU language and
// translation of one text.
[[noreturn]] void launchWith(const char* stored, const char* language, const char* icuLanguage,
                             const char* translated) {
    ::unsetenv("LANGUAGE");
    // The stored value is set before applyLanguageSetting runs, and the process ends in _Exit, so
    // nothing here leaks into another case.
    MemoryUserDefaults defaults;
    // A null leaves the key absent, which is a different case from storing "system".
    if (stored) defaults.set("Language", stored);
    initLocalization(KOVA_TEST_LOCALE_DIR);
    applyLanguageSetting(defaults);
    const char* env = std::getenv("LANGUAGE");
    // getenv returns null for a missing variable and a std::string cannot be built from null, so
    // the marker also lets a case expect an untouched environment.
    const std::string seenLanguage = env ? env : "(unset)";
    const std::string seenIcu = icu::Locale::getDefault().getLanguage();
    const std::string seenText = L("Add at least one site");
    const bool ok = seenLanguage == language && seenIcu == icuLanguage && seenText == translated;
    if (!ok) {
        std::fprintf(stderr, "LANGUAGE=%s icu=%s text=%s\n", seenLanguage.c_str(), seenIcu.c_str(),
                     seenText.c_str());
    }
    // The exit code is the verdict EXPECT_EXIT reads. _Exit skips static destructors and atexit
    // handlers in the child.
    std::_Exit(ok ? 0 : 1);
}

TEST(LanguageSettingDeathTest, RussianIsAppliedBeforeTheFirstText) {
    EXPECT_EXIT(launchWith("ru", "ru", "ru", "Добавьте хотя бы один сайт"),
                ::testing::ExitedWithCode(0), "");
}

TEST(LanguageSettingDeathTest, EnglishKeepsTheEnglishText) {
    EXPECT_EXIT(launchWith("en", "en", "en", "Add at least one site"), ::testing::ExitedWithCode(0),
                "");
}

TEST(LanguageSettingDeathTest, AnUnofferedLanguageIsStillApplied) {
    // With no German translation the lookup falls back to the English source text, while LANGUAGE
    // and ICU still say "de".
    EXPECT_EXIT(launchWith("de", "de", "de", "Add at least one site"), ::testing::ExitedWithCode(0),
                "");
}

TEST(LanguageSettingDeathTest, SystemAndUnusableValuesLeaveTheEnvironmentAlone) {
    // Read in the parent, where no case has applied a language, so it is the default the child has
    // to keep.
    const std::string systemIcu = icu::Locale::getDefault().getLanguage();
    // The cast gives the braced list one element type; a bare nullptr beside string literals would
    // not deduce.
    for (const char* stored : {static_cast<const char*>(nullptr), "system", "../../tmp/x"}) {
        SCOPED_TRACE(stored ? stored : "(absent)");
        EXPECT_EXIT(launchWith(stored, "(unset)", systemIcu.c_str(), "Add at least one site"),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST(LanguageSetting, PopupShowsUnofferedLanguagesAsSystem) {
    MemoryUserDefaults defaults;
    // Matching is case sensitive, so "RU" shows as entry 0, as does "de", even though
    // applyLanguageSetting does apply "de".
    const std::pair<const char*, int> shown[] = {
        {"system", 0}, {"en", 1}, {"ru", 2}, {"de", 0}, {"RU", 0}};
    for (const auto& [stored, index] : shown) {
        defaults.set("Language", stored);
        EXPECT_EQ(languagePopupIndex(defaults), index) << stored;
    }
    defaults.remove("Language");
    EXPECT_EQ(languagePopupIndex(defaults), 0);

    // An index outside the popup, such as 7, stores "system".
    const std::pair<int, const char*> chosen[] = {
        {0, "system"}, {1, "en"}, {2, "ru"}, {7, "system"}};
    for (const auto& [index, value] : chosen) {
        languageChanged(defaults, index);
        EXPECT_EQ(defaults.string("Language"), value) << index;
    }
}

}  // namespace
}  // namespace kova
