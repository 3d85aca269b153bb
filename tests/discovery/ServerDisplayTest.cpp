/*
 * Compares the text shown for a server, namely country names, titles and flags, with tables of
 * expected strings. Names depend on ICU's default locale, so a test whose result depends on
 * language calls useLocale before the code it checks. The row tables run under SCOPED_TRACE, so a
 * failure names the row behind it.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "discovery/ServerDisplay.h"
#include "tests/support/ServerRecords.h"

using kova::Json;

namespace {

// ICU's default locale is process-wide; each test sets it and puts it back.
class ServerDisplayTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = icu::Locale::getDefault(); }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }
    void useLocale(const char* id) {
        // ICU calls do nothing when handed a status that already holds a failure, so it has to
        // start at U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(id), status);
        // A fatal assertion leaves only this helper: the calling test goes on, but is marked as
        // failed.
        ASSERT_TRUE(U_SUCCESS(status));
    }

  private:
    icu::Locale saved_;
};

TEST_F(ServerDisplayTest, CountryNamesOverridesByLanguageThenIcuThenCode) {
    struct Row {
        const char* locale;
        const char* code;
        std::string expected;
    };
    // Codes match in either case. KR under de_DE gives the English override, not ICU's German
    // name, while DE has no override and follows the locale. "q1" is no region, so the code itself
    // comes back in upper case.
    const Row rows[] = {
        {"en_US", "us", "USA"},
        {"en_US", "GB", "UK"},
        {"en_US", "RU", "Ruzzia"},
        {"ru_RU", "ru", "Роzzия"},
        {"ru_RU", "AE", "ОАЭ"},
        {"de_DE", "KR", "South Korea"},  // only Russian has its own column
        {"en_US", "DE", "Germany"},
        {"de_DE", "de", "Deutschland"},
        {"ru", "FR", "Франция"},
        {"en_US", "", ""},
        {"en_US", "q1", "Q1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.locale) + " " + row.code);
        useLocale(row.locale);
        EXPECT_EQ(kova::KOVACountryNameForCode(row.code), row.expected);
        // The explicit locale must agree with the default one used by the call above.
        EXPECT_EQ(kova::KOVACountryNameForCode(row.code, row.locale), row.expected);
    }
}

TEST_F(ServerDisplayTest, Titles) {
    useLocale("en_US");
    struct Row {
        const char* name;
        Json server;
        std::string expected;
    };
    const Row rows[] = {
        {"public with name and country",
         {{"name", "Frankfurt 1"}, {"country", "DE"}},
         "Germany (Frankfurt 1)"},
        {"personal ignores the country",
         {{"name", "Home"}, {"country", "DE"}, {"personal", true}},
         "Home"},
        {"host when there is no name",
         {{"host", "192.0.2.7"}, {"country", "US"}},
         "USA (192.0.2.7)"},
        {"country alone", {{"country", "US"}}, "USA"},
        {"name alone", {{"name", "Lab"}}, "Lab"},
        {"nothing", Json::object(), ""},
        {"name of the wrong type falls back to the host",
         {{"name", 5}, {"host", "192.0.2.8"}},
         "192.0.2.8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kova::KOVAServerDisplayTitle(kova::test::record(row.server)), row.expected);
    }
}

TEST_F(ServerDisplayTest, FlagsOnlyForTwoCharacterCodes) {
    EXPECT_EQ(kova::KOVAFlagForCountryCode("de"), "\U0001F1E9\U0001F1EA");
    // "AA" names no country, yet each letter still becomes its regional indicator, counted up from
    // U+1F1E6 for A.
    EXPECT_EQ(kova::KOVAFlagForCountryCode("AA"), "\U0001F1E6\U0001F1E6");
    for (const char* code : {"", "D", "DEU"}) EXPECT_EQ(kova::KOVAFlagForCountryCode(code), "");
}

}  // namespace
