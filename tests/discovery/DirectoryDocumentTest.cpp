/*
 * Checks three conversions used on directory data: "updated" text to a time, server records to a
 * summary line, and a raw JSON value to a normalised address. Each gives an empty optional when
 * its input yields nothing usable, so the tables pair every input with an optional result. The
 * tests share no state, and a trace names the failing row.
 */
#include <gtest/gtest.h>

#include "discovery/DirectoryDocument.h"
#include "tests/support/ServerRecords.h"

using kova::Json;

namespace {

TEST(DirectoryDocument, UpdatedTextInBothPatterns) {
    using namespace std::chrono;
    // 2024 is a leap year, so 29 February exists; the same text with 2023 has to be refused.
    const auto base = sys_days(year(2024) / 2 / 29) + hours(13) + minutes(5) + seconds(9);
    struct Row {
        const char* text;
        std::optional<kova::SystemTime> expected;
    };
    // A fraction needs exactly three digits and the text must end in Z, so ".25Z" and "+01:00"
    // fail. Signed 64-bit nanoseconds reach about 292 years either side of 1970, from September
    // 1677 to April 2262. Whole years are accepted or refused, which is why the last second of
    // 1677 fails although it would fit. The epoch is a valid result, distinct from no result.
    const Row rows[] = {
        {"2024-02-29T13:05:09.250Z", base + milliseconds(250)},
        {"2024-02-29T13:05:09Z", base},
        {"2023-02-29T13:05:09Z", std::nullopt},  // no such day
        {"2024-02-29 13:05:09Z", std::nullopt},
        {"2024-02-29T13:05:09", std::nullopt},
        {"2024-02-29T13:05:09.25Z", std::nullopt},
        {"2024-02-29T13:05:09+01:00", std::nullopt},
        {"", std::nullopt},
        // Outside what the clock can hold (found by fuzzing: the conversion overflowed).
        {"1013-01-02T03:04:05.678Z", std::nullopt},
        {"1970-01-01T00:00:00Z", kova::SystemTime()},
        // Only years whose instants fit in the clock's 64-bit nanoseconds.
        {"1678-01-01T00:00:00Z", sys_days(year(1678) / 1 / 1)},
        {"2261-12-31T23:59:59.999Z", sys_days(year(2261) / 12 / 31) + hours(23) + minutes(59) +
                                         seconds(59) + milliseconds(999)},
        {"1677-12-31T23:59:59Z", std::nullopt},
        {"2262-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59.999Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kova::parseDirectoryUpdated(row.text), row.expected);
    }
}

TEST(DirectoryDocument, SummaryTexts) {
    struct Row {
        const char* name;
        Json servers;
        std::optional<std::string> expected;
    };
    // Distinct countries are counted, so DE, NL, DE gives 2. The country part appears only from
    // two upwards, and a record without a country adds to the servers but not to the countries.
    const Row rows[] = {
        {"three servers in two countries",
         {{{"country", "DE"}}, {{"country", "NL"}}, {{"country", "DE"}}},
         "3 servers in 2 countries"},
        {"two servers in one country",
         {{{"country", "DE"}}, {{"country", "DE"}}},
         "2 servers available"},
        {"one server", {{{"country", "DE"}}}, "1 server available"},
        {"servers without a country are not a country",
         {{{"country", "DE"}}, {{"id", 1}}},
         "2 servers available"},
        {"empty", Json::array(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kova::directorySummaryText(kova::test::records(row.servers)), row.expected);
    }
}

TEST(DirectoryDocument, AddressNormalisation) {
    struct Row {
        Json input;
        std::optional<std::string> expected;
    };
    // Brackets, a zone suffix after "%" and surrounding white space, including a UTF-8 no-break
    // space, are removed and letters lowered. If nothing remains, or the value is not a string,
    // there is no address. The no-break space sits in its own literal because a hex escape would
    // otherwise swallow the digits of "2001".
    const Row rows[] = {
        {"[FE80::1AB%EN0]", "fe80::1ab"},
        {"  192.0.2.7\r\n", "192.0.2.7"},
        {"%", std::nullopt},
        {"  ", std::nullopt},
        {"[]", std::nullopt},
        {"\xC2\xA0"
         "2001:DB8::1\t",
         "2001:db8::1"},
        {42, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input.dump());
        EXPECT_EQ(kova::kova_normIP(row.input), row.expected);
    }
}

}  // namespace
