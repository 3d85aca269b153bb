#include <gtest/gtest.h>

#include "app/HeadlessOptions.h"
#include "core/Files.h"
#include "tests/support/TempDir.h"

using namespace kova;

namespace {

TEST(HeadlessOptionsTest, PasswordComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
    test::TempDir dir;
    const std::string file = dir.file("pw");
    ASSERT_FALSE(writeFileAtomically(file, "from file\r\nsecond line\n", 0600));
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> environment;
        std::optional<std::string> email, password;  // expected
        const char* error;                           // expected error text, or none
    };
    const Row rows[] = {
        {"nothing: caches only", {}, "ignored", {}, {}, nullptr},
        {"file, first line",
         {"--email", "a@b", "--password-file", file},
         "env",
         "a@b",
         "from file",
         nullptr},
        {"environment", {"--email", "a@b"}, "env pw", "a@b", "env pw", nullptr},
        {"password on the command line",
         {"--email", "a@b", "--password", "x"},
         {},
         {},
         {},
         "a password on the command line is visible to every user; use --password-file or "
         "KOVA_PASSWORD"},
        {"--password= form", {"--password=x"}, {}, {}, {}, "a password on the command line"},
        {"no password", {"--email", "a@b"}, {}, {}, {}, "no password"},
        {"empty password", {"--email", "a@b"}, "", {}, {}, "no password"},
        {"file without e-mail", {"--password-file", file}, {}, {}, {}, "--password-file needs"},
        {"unreadable file",
         {"--email", "a@b", "--password-file", dir.file("none")},
         {},
         {},
         {},
         "cannot read the password file"},
        {"missing value", {"--email"}, {}, {}, {}, "missing value after --email"},
        {"unknown option", {"--verbose"}, {}, {}, {}, "unknown option --verbose"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parseHeadlessArguments(row.args, row.environment);
        if (row.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message.rfind(row.error, 0), 0u) << parsed.error().message;
            EXPECT_EQ(parsed.error().code, 2);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed.value().email, row.email);
        EXPECT_EQ(parsed.value().password, row.password);
    }
}

}  // namespace
