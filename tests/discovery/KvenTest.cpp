/*
 * Pins the KVEN profile format from its substitution table up to the parsed JSON. A seed gives a
 * 256-entry table; the writer maps each byte through it and puts the result as Base64 behind the
 * prefix KVEN, and the reader removes line breaks, decodes and maps back through the inverse
 * table. Input that is not a well-formed payload is no error: it comes back unchanged, so plain
 * profiles pass through the same call. Writer and reader must use the same seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/Kven.h"

using kova::KvenReader;
using kova::KvenWriteOptions;

namespace {

// Gives two digits per entry, high half first, so a table of 256 entries becomes 512 characters
// that compare directly with the expected text.
std::string hexOf(const kova::KvenTable& table) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const auto b : table) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

// With default options the result is what kova_decryptProfile can read, so the tests of the free
// functions need no seed of their own.
std::string payload(std::string_view plain, KvenWriteOptions options = {}) {
    return kova::kova_encryptProfile(plain, options);
}

// 66 bytes long, as ü takes two and € three. The multi-byte characters make sure that scrambling
// works on bytes and that the UTF-8 check accepts valid text.
const std::string kJson = R"({"servers":[{"host":"10.0.0.1","port":1194}],"name":"Zürich €"})";

}  // namespace

// Tables computed independently of this code; the signed remainder's low byte decides
// most swaps (seed 1: 90 of 255 swap indexes lie beyond n - 1).
TEST(KvenTable, MatchesKnownTablesIncludingNegativeRemainders) {
    struct Row {
        const char* name;
        std::uint32_t seed;
        const char* hex;
    };
    const Row rows[] = {
        {"seed 0x5EED4B0A", 0x5EED4B0Au,
         "5734d87d0069cf0f2b89d13c8702fa33c9d418af5dceec2815ee1aa99b1f6619ff091626479a8617993f43a5"
         "2d448fdc61124cc401b775e5dfdeebe9a7fba30c56d6f2321006b922888b7e1b3bd3e08d9e1cbe5114b2c308"
         "c53ab8f893b1ac82aedd6552f5a2c0a1b5f13905701e6e244d2968a611900d6b2c724bc12a0384130ba40eb4"
         "54f749048a9125fce72180ade1f0817f64cadb7497c876f4949f4a7a96955367a007277945926f5c8c732f7c"
         "c6d7c25a6a984e59ccb0e46ce8fde39cbcd55fda7740f9ea5b839d31ba30f662ed357bcd4f55b3aac7bb3e60"
         "366d58e2203defd94823b6784263417146fe5e2e378ee6bd38ab1dd0d250f3cb85a80abf"},
        {"seed 1", 1u,
         "d40182246bf8df35db2ae94de89fe0f6c5069a769e381255151ba57fe7abae5983300277c6b9894f16ed18b0"
         "3344cd083273373cf41de6f2137e2f07a722295220e3c823fc11be8d10090d3f6c8b191ebb49c4d72b7b46f0"
         "cb5c1762eae491fa3a7c95da9b6403b494963451bc8f0426c31fcf48a60bd521436a4c1c5f41005aceec9da1"
         "50745627d6ac66884ed08539d94593c9f1adb79cc25b0acc6d6ec03b0e78817286d240a39267bdaa65b5f9ee"
         "4b54698edebf79f3757ab62568ba58608c8a6ff7ca3d9057dc2c98a897c1617dd1b2af63fd5e05fbe2b3874a"
         "a93e5dff70e5ddc784ebb8e1802e47b128d3efd84214a0a253a4f536710c99fe1a0f312d"},
        // xorshift32 never leaves 0: every swap uses index 0, which rotates the identity.
        {"seed 0", 0u,
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c"
         "2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758"
         "595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384"
         "85868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0"
         "b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdc"
         "dddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hexOf(kova::kvenTable(row.seed)), row.hex);
    }
}

TEST(KvenTable, IsAPermutationWithItsInverseForEverySeed) {
    // Seeds with the top bit set are negative when read as signed 32-bit numbers, and 0 keeps the
    // generator at 0; these are where an index calculation is most likely to go wrong.
    for (const std::uint32_t seed :
         {0u, 1u, 0x5EED4B0Au, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu, 0x7FFFFFFFu}) {
        SCOPED_TRACE(seed);
        const auto table = kova::kvenTable(seed);
        auto sorted = table;
        std::sort(sorted.begin(), sorted.end());
        // After sorting, entry i must be i, which holds just when each byte value occurs exactly
        // once. With a repeated value two plain bytes would scramble to the same byte and could
        // not be told apart again.
        for (int i = 0; i < 256; ++i) ASSERT_EQ(sorted[static_cast<std::size_t>(i)], i);
        const auto inverse = kova::kvenInverse(table);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(inverse[table[static_cast<std::size_t>(i)]], i);
        }
    }
}

// A payload produced by another writer (seed 1), so decoding does not only agree with
// this module's own writer.
TEST(KvenReader, DecodesAForeignPayload) {
    // The body has 40 Base64 characters, two of them padding, so it holds 28 bytes. That is the
    // UTF-8 length of the expected text: scrambling replaces bytes and adds none.
    EXPECT_EQ(KvenReader(1).decrypt("KVENHAIEfI9kAi8CF/doz5balIPdnWUCMwIEAi9zQQ=="),
              R"({"name":"Zürich €","n":1})");
}

TEST(KvenReader, RoundTripsForEverySeedLengthAndLayout) {
    // Each text has to be valid UTF-8, since the reader hands back anything else still scrambled.
    // The explicit length 10 keeps the NUL and the word after it. The CR LF pairs inside a text
    // must survive, although line breaks in the Base64 body are dropped.
    const std::vector<std::string> texts = {
        kJson,
        kJson + "x",  // lengths 0, 1 and 2 modulo 3: no, one or two padding characters
        kJson + "xy",
        "a",
        std::string("nul\0inside", 10),
        "client\r\ndev tun\r\n<ca>\n-----BEGIN CERTIFICATE-----\n</ca>\n",
        "\xF0\x9F\x98\x80 \xC3\xA9 \xE2\x82\xAC \xF4\x8F\xBF\xBF",
    };
    struct Layout {
        const char* name;
        bool lineFeedAfterPrefix;
        std::size_t wrap;
        bool crlf;
    };
    // A wrap of 0 means no wrapping. Five is not a multiple of four, so those line breaks fall
    // inside Base64 groups and the reader has to remove them before it decodes.
    const Layout layouts[] = {
        {"one line after line feed", true, 0, false}, {"directly after prefix", false, 0, false},
        {"wrapped at 64 with CR LF", true, 64, true}, {"wrapped at 76 with CR LF", false, 76, true},
        {"wrapped at 5 with LF", true, 5, false},
    };
    for (const std::uint32_t seed : {0u, 1u, 0x5EED4B0Au, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
        const KvenReader reader(seed);
        for (const auto& layout : layouts) {
            for (const auto& text : texts) {
                SCOPED_TRACE(testing::Message()
                             << "seed " << seed << ", " << layout.name << ", text " << text);
                const std::string scrambled =
                    payload(text, {seed, layout.lineFeedAfterPrefix, layout.wrap, layout.crlf});
                // Without this check a writer that did nothing would pass, because the reader
                // returns text without the prefix unchanged.
                ASSERT_TRUE(scrambled.starts_with("KVEN"));
                EXPECT_EQ(reader.decrypt(scrambled), text);
            }
        }
    }
}

TEST(KvenDecryptProfile, ReturnsMalformedPayloadsUnchanged) {
    // With the line feed switched off the body starts right after the four prefix characters, so
    // substr(4) is pure Base64. It is 88 characters long for the 66 bytes of kJson. The rows below
    // cut it at 4 and 8, and substr throws when the start lies beyond the end.
    const std::string body = payload(kJson, {.lineFeedAfterPrefix = false}).substr(4);
    ASSERT_GE(body.size(), 8u);
    // These are well-formed as Base64 and unscramble without trouble, but the resulting bytes are
    // not UTF-8. The caller must then get the whole scrambled payload back, not the broken bytes.
    const std::string invalidUtf8Cases[][2] = {
        {"lone continuation byte", "a\x80"},   {"overlong slash", "\xC0\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"}, {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"truncated sequence", "ok\xE2\x82"},  {"invalid byte", "\xFF"},
    };
    struct Row {
        std::string name;
        std::string input;
    };
    // Among the line breaks and blanks, CR and LF alone are skipped; a space or tab spoils the
    // payload. Cutting the last character leaves 87, which is not a multiple of four. The prefix
    // alone stays as it is, while the prefix with a line feed decodes to empty text in the next
    // test.
    std::vector<Row> rows = {
        {"empty", ""},
        {"prefix alone", "KVEN"},
        {"shorter than the prefix", "KVE"},
        {"plain text", "client\ndev tun\n"},
        {"plain JSON", kJson},
        {"lower-case prefix", "kven" + body},
        {"space in body", "KVEN\n" + body.substr(0, 8) + " " + body.substr(8)},
        {"tab in body", "KVEN" + body.substr(0, 4) + "\t" + body.substr(4)},
        {"URL-safe alphabet", "KVEN" + std::string("-_AA")},
        {"missing padding", "KVEN" + body.substr(0, body.size() - 1)},
        {"padding inside the body", "KVENQQ==QUFB"},
        {"padding before a data character", "KVENQQ=B"},
        {"three padding characters", "KVENQ==="},
        {"non-ASCII character", "KVEN" + body.substr(0, 4) + "\xC3\xA9"},
    };
    for (const auto& c : invalidUtf8Cases) {
        rows.push_back({std::string("unscrambles to invalid UTF-8: ") + c[0], payload(c[1])});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kova::kova_decryptProfile(row.input), row.input);
        EXPECT_EQ(KvenReader(kova::build::kKvenSeed).decrypt(row.input), row.input);
    }
}

TEST(KvenDecryptProfile, AcceptsEveryLineBreakLayoutOfTheBody) {
    const std::string body = payload(kJson, {.lineFeedAfterPrefix = false}).substr(4);
    std::string brokenEverywhere;
    for (std::size_t i = 0; i < body.size(); ++i) {
        brokenEverywhere += body[i];
        // Puts a break after each character, a CR after indexes 0, 3, 6 and so on and an LF after
        // the others, so both kinds also occur alone and inside Base64 groups.
        brokenEverywhere += (i % 3 == 0) ? "\r" : "\n";
    }
    const std::string inputs[] = {
        "KVEN" + body,
        "KVEN\n" + body,
        "KVEN\r\n" + body,  // the carriage return is removed with the other line breaks
        "KVEN\n\n" + body + "\n",
        "KVEN" + brokenEverywhere,
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_EQ(kova::kova_decryptProfile(input), kJson);
    }
    // A line feed alone after the prefix is an empty body, which decodes to empty text.
    EXPECT_EQ(kova::kova_decryptProfile("KVEN\n"), "");
}

TEST(KvenDecryptProfile, AbsentInputStaysAbsent) {
    // Absent must not turn into empty text, so that callers can still tell the two apart.
    EXPECT_EQ(kova::kova_decryptProfile(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(kova::kova_decryptProfile(std::optional<std::string>(payload(kJson))), kJson);
}

TEST(KvenDecryptAndParseDict, GivesOnlyJsonObjects) {
    struct Row {
        const char* name;
        std::optional<std::string> input;
        bool isObject;
    };
    // Text that is not a payload is parsed as it stands, which is why the plain object is
    // accepted. The damaged row replaces the fifth character with a space; it stays scrambled,
    // begins with KVEN and so is not JSON.
    const Row rows[] = {
        {"absent", std::nullopt, false},
        {"empty", std::string(), false},
        {"plain object", kJson, true},
        {"scrambled object", payload(kJson), true},
        {"scrambled wrapped object", payload(kJson, {.wrapColumn = 76, .crlf = true}), true},
        {"scrambled array", payload("[1,2,3]"), false},
        {"scrambled string", payload("\"text\""), false},
        {"scrambled number", payload("42"), false},
        {"plain array", std::string("[{}]"), false},
        {"damaged payload", "KVEN " + payload(kJson).substr(5), false},
        {"scrambled text that is not JSON", payload("{broken"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto dict = kova::kova_decryptAndParseDict(row.input);
        // Has to be an ASSERT: it leaves the test before an empty result would be dereferenced
        // below.
        ASSERT_EQ(dict.has_value(), row.isObject);
        if (row.isObject) {
            EXPECT_EQ((*dict)["name"], "Zürich €");
        }
    }
}
