/*
 * Checks the filter that makes untrusted text fit to print on a terminal. Whole escape sequences
 * disappear with their parameters, lone control characters are dropped, and malformed UTF-8 turns
 * into replacement characters. Line feeds go too unless the caller asks to keep them.
 */
#include <gtest/gtest.h>

#include "core/TerminalText.h"

using kova::LineBreaks;
using kova::terminalSafeText;

TEST(TerminalText, EscapeSequencesAndControlsAreRemoved) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape swallows following hex digits: "\x1B" directly
    // before "cb" would be read as one number. The control row passes length 9 because its
    // embedded NUL would otherwise end the string early. Replacement is per bad byte, so the
    // truncated E2 82 gives two marks.
    const Row rows[] = {
        {"plain text and UTF-8 stay", "Zürich — 東京 🇩🇪", "Zürich — 東京 🇩🇪"},
        {"colour", "\x1B[31mred\x1B[0m name", "red name"},
        {"cursor up and erase line", "ok\x1B[1A\x1B[2Kforged", "okforged"},
        {"window title by OSC with BEL", "\x1B]0;owned\aname", "name"},
        {"OSC 8 link with ST", "\x1B]8;;http://x\x1B\\link\x1B]8;;\x1B\\", "link"},
        {"device status query", "a\x1B[6nb", "ab"},
        {"DCS string", "a\x1BPq#0;2;0;0;0\x1B\\b", "ab"},
        {"two-byte escape",
         "a\x1B"
         "cb",
         "ab"},
        {"C1 CSI in UTF-8",
         "a\xC2\x9B"
         "31mb",
         "ab"},
        {"C1 OSC in UTF-8 ended by C1 ST",
         "a\xC2\x9D"
         "0;t\xC2\x9C"
         "b",
         "ab"},
        {"other C1",
         "a\xC2\x85"
         "b",
         "ab"},
        {"C0 controls and DEL",
         std::string("a\rb\bc\0d\x7F"
                     "e",
                     9),
         "abcde"},
        {"tab becomes a space", "a\tb", "a b"},
        {"line feed removed", "a\nb", "ab"},
        {"escape at the very end", "name\x1B", "name"},
        {"unterminated CSI", "name\x1B[12;", "name"},
        {"unterminated OSC swallows the rest", "name\x1B]0;title", "name"},
        {"invalid UTF-8 replaced",
         "a\xFF"
         "b\xC0\xAF"
         "c",
         "a\uFFFDb\uFFFD\uFFFDc"},
        {"raw 8-bit CSI byte replaced",
         "a\x9B"
         "31mb",
         "a\uFFFD31mb"},
        {"truncated sequence replaced", "a\xE2\x82", "a\uFFFD\uFFFD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(terminalSafeText(row.in), row.out);
    }
}

TEST(TerminalText, LineFeedsCanBeKept) {
    // Keep spares only the line feed: the carriage return and the erase sequence are still
    // removed.
    EXPECT_EQ(terminalSafeText("one\r\ntwo\x1B[2J\n", LineBreaks::Keep), "one\ntwo\n");
}
