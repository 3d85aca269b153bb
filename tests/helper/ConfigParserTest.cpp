// The reader must see a profile exactly as OpenVPN would: every case here is a
// way a checker and OpenVPN could disagree about what a line says.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/OpenVpnConfigParser.h"

namespace kova::helper {
namespace {

using namespace std::string_literals;

// Tables of profile text run through the tokenizer and the whole-file parser, and the results are
// compared with exact tokens, directives or a piece of the error message. The tokenizer tests take
// one line at a time, and quoteConfigToken is checked by feeding its output back to
// tokenizeConfigLine. The parser tests build on that with inline blocks, line numbers, NUL bytes
// and line length. Where OpenVPN would drop or reinterpret text, the expected result is a refusal,
// not a best guess.
struct TokenCase {
    const char* name;
    std::string line;
    // An empty vector is not the same as nullopt: a comment line succeeds with no tokens, while an
    // open quote makes the call fail.
    std::optional<std::vector<std::string>> tokens;  // nothing: refused
};

TEST(ConfigTokenizer, SplitsLinesAsOpenVpnDoes) {
    // Exactly at the limit. The later case appends " 17" to this line, and the seventeenth token
    // must turn success into a refusal.
    const std::string sixteen = "o 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
    const std::vector<TokenCase> cases = {
        {"plain", "remote host 1194\n", std::vector<std::string>{"remote", "host", "1194"}},
        {"tabs and CR", "\tremote\thost  1194\r\n",
         std::vector<std::string>{"remote", "host", "1194"}},
        {"double and single quotes", "x \"a b\" 'c d'",
         std::vector<std::string>{"x", "a b", "c d"}},
        {"escaped blank", "x a\\ b", std::vector<std::string>{"x", "a b"}},
        {"escaped quote in quotes", "x \"a\\\"b\"", std::vector<std::string>{"x", "a\"b"}},
        {"escaped backslash", "x a\\\\b", std::vector<std::string>{"x", "a\\b"}},
        {"no escapes in single quotes", "x 'a\\q'", std::vector<std::string>{"x", "a\\q"}},
        {"quote ends a token", "x \"a\"b", std::vector<std::string>{"x", "a", "b"}},
        {"empty quoted token", "x \"\"", std::vector<std::string>{"x", ""}},
        {"comment line #", "# up /bin/sh", std::vector<std::string>{}},
        {"comment line ;", "  ; up /bin/sh", std::vector<std::string>{}},
        {"comment after blank", "remote host #x", std::vector<std::string>{"remote", "host"}},
        {"hash inside a token", "remote host#x", std::vector<std::string>{"remote", "host#x"}},
        {"escaped hash still starts a comment", "x \\#y", std::vector<std::string>{"x"}},
        {"sixteen tokens", sixteen,
         std::vector<std::string>{"o", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
                                  "13", "14", "15", "16"}},
        {"seventeen tokens (OpenVPN drops the rest)", sixteen + " 17", std::nullopt},
        {"bad escape", "x a\\q", std::nullopt},
        {"open double quote", "x \"abc", std::nullopt},
        {"open single quote", "x 'abc", std::nullopt},
        {"trailing backslash", "x a\\", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tokens = tokenizeConfigLine(c.line);
        // The assertion stops the test before value() is read from a failed result. The error text
        // is fetched only when there is one.
        ASSERT_EQ(tokens.ok(), c.tokens.has_value()) << (tokens ? "" : tokens.error().message);
        if (c.tokens) {
            EXPECT_EQ(tokens.value(), *c.tokens);
        }
    }
}

TEST(ConfigTokenizer, QuotedTokensReadBackUnchanged) {
    // Each token would change if written bare: "a b" would split, "#x" and ";y" would start a
    // comment, and the empty one would vanish.
    for (std::string token :
         {"plain", "a b", "a\"b", "back\\slash", "", "#x", ";y", "'q'", "\\\""}) {
        SCOPED_TRACE(token);
        auto tokens = tokenizeConfigLine("x " + quoteConfigToken(token));
        ASSERT_TRUE(tokens.ok());
        EXPECT_EQ(tokens.value(), (std::vector<std::string>{"x", token}));
    }
}

Result<std::vector<ConfigDirective>> parse(const std::string& text) {
    return parseOpenVpnConfig(text);
}

TEST(ConfigParser, ReadsOptionsAndInlineBlocks) {
    auto parsed = parse(
        "\xEF\xBB\xBF"
        "client\r\n"
        "--remote 192.0.2.1 1194 udp\n"
        "<ca>\r\n"
        "-----BEGIN CERTIFICATE-----\r\n"
        "  indented line\n"
        "  </ca>  \n"
        "\n"
        "<connection>\n"
        "remote 192.0.2.2\n"
        "</connection>");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const auto& d = parsed.value();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].name, "client");
    EXPECT_EQ(d[1].name, "remote");
    EXPECT_EQ(d[1].args, (std::vector<std::string>{"192.0.2.1", "1194", "udp"}));
    EXPECT_EQ(d[2].name, "ca");
    // Lines count from one and a block carries the number of its opening tag: client is 1, remote
    // is 2, <ca> is 3.
    EXPECT_EQ(d[2].line, 3);
    // The carriage return goes but the indentation stays, and the closing tag is recognised
    // despite the blanks around it.
    EXPECT_EQ(*d[2].inlineBody, "-----BEGIN CERTIFICATE-----\n  indented line\n");
    EXPECT_EQ(d[3].name, "connection");
    // The block's content stays raw text, so its remote adds no fifth directive. The closing tag
    // here ends the text without a line end.
    EXPECT_EQ(*d[3].inlineBody, "remote 192.0.2.2\n");
}

TEST(ConfigParser, RefusesWhatOpenVpnWouldReadDifferently) {
    // With "x " and the line end this makes 2 + 252 + 1 = 255 bytes, one too many. The accepted
    // line at the end of the test has no blank and so comes to 254.
    const std::string line252(252, 'a');
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The texts with a NUL need the s suffix: built from a plain literal, the string would end at
    // the NUL and the case would test nothing.
    const std::vector<Case> cases = {
        {"text after a closing tag (OpenVPN closes the block there)",
         "<ca>\nkey\n</ca>X\nup /bin/sh\n", "text after the closing tag </ca>"},
        {"closing tag followed by an option on the same line",
         "<ca>\nkey\n  </ca> up /bin/sh\n</ca>\n", "text after the closing tag </ca>"},
        {"block never closed", "<ca>\nkey\n</cax\n", "is not closed"},
        {"NUL byte hides the rest of a line", "remote host\0 up /bin/sh\n"s, "NUL"},
        {"NUL inside an inline block", "<ca>\na\0b\n</ca>\n"s, "NUL"},
        {"line of 255 bytes with its line end", "x " + line252 + "\n", "longer than 254"},
        {"over-long line inside an inline block (read in pieces by OpenVPN)",
         "<ca>\n" + std::string(300, 'a') + "</ca>\nup /bin/sh\n</ca>\n", "longer than 254"},
        {"open quote", "remote \"host\n", "closing quotation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().message.find(c.error), std::string::npos)
            << parsed.error().message;
    }
    // The longest line OpenVPN reads whole is still accepted.
    EXPECT_TRUE(parse("x" + std::string(252, 'a') + "\n").ok());
}

TEST(ConfigParser, TagWithArgumentsIsAnOptionNotABlock) {
    // The second token makes this an ordinary line, so the name keeps its angle brackets. Read as
    // a block, it would swallow "client" and fail for want of a closing tag.
    auto parsed = parse("<ca> x\nclient\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ASSERT_EQ(parsed.value().size(), 2u);
    EXPECT_EQ(parsed.value()[0].name, "<ca>");
    EXPECT_FALSE(parsed.value()[0].inlineBody);
}

}  // namespace
}  // namespace kova::helper
