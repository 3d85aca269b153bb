/*
 * Checks which text isSafeKeyMaterial lets into an inline block such as <ca> of an OpenVPN
 * profile: a line whose first non-blank character is '<' is refused, because it could close the
 * block and turn what follows into options.
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/KeyMaterial.h"

TEST(KeyMaterialTest, InlineBlockLinesAndNulAreRefusedPemPasses) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string value;
        bool safe;
    };
    // A bare CR also starts a new line. In the last row the s suffix keeps all seven bytes; a
    // plain literal would end at the NUL and leave the harmless "abc".
    const Row rows[] = {
        {"a PEM certificate",
         "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----", true},
        {"a static key with a comment line",
         "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\nab12\n",
         true},
        {"CR LF line ends", "-----BEGIN X-----\r\nabc\r\n-----END X-----\r\n", true},
        {"a '<' inside a line", "abc<def>", true},
        {"empty", "", true},
        // The directory value that put two directives outside every block.
        {"closes the block, adds options, reopens it",
         "X\n</ca>\nscript-security 2\nup /tmp/x.sh\n<ca>\nY", false},
        {"closing line indented", "X\n  \t</ca>\nY", false},
        {"closing line after a bare CR", "X\r</ca>\rY", false},
        {"opens another block first thing", "<connection>\nremote 203.0.113.9 1194", false},
        {"a NUL", "abc\0def"s, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kova::isSafeKeyMaterial(row.value), row.safe);
    }
}
