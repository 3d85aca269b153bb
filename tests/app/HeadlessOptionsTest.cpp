/*
 * Checks parseHeadlessArguments, which turns a list of words and two optional environment values,
 * the password and the API bases, into options or an error. Most tests walk a table whose rows
 * hold the words, the environment and either the expected options or the start of the expected
 * message. The parser is called directly with these values, so the real environment of the test
 * process plays no part. Together the tables fix which source wins, which options exclude each
 * other and which words are mistakes.
 */
#include <gtest/gtest.h>

#include "app/HeadlessOptions.h"
#include "core/Files.h"
#include "tests/support/TempDir.h"

using namespace kova;

namespace {

// Precedence runs from the file to the environment. With --email and --password-file given, the
// file wins over the variable "env"; without the file the variable is used. Without --email the
// variable is left alone, so the first row ends with neither an e-mail nor a password.
TEST(HeadlessOptionsTest, PasswordComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
    test::TempDir dir;
    const std::string file = dir.file("pw");
    // The call returns an error or nothing, so false means the file was written. The CRLF and the
    // second line are there to show that the password ends before the line break: "from file",
    // with no trailing carriage return.
    ASSERT_FALSE(writeFileAtomically(file, "from file\r\nsecond line\n", 0600));
    // A null error means the row must parse. With an error set, the expected e-mail and password
    // are not looked at.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> environment;
        std::optional<std::string> email, password;  // expected
        const char* error;                           // expected error text, or none
    };
    // An empty variable counts as no password, just like a missing one. Both spellings,
    // "--password x" and "--password=x", are refused even though an e-mail is given in the first.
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
            // rfind with position 0 can match only at the start, so this is a prefix test. Rows
            // may therefore give just the beginning of a long message.
            EXPECT_EQ(parsed.error().message.rfind(row.error, 0), 0u) << parsed.error().message;
            EXPECT_EQ(parsed.error().code, 2);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        // Both sides are optionals: an empty expectation demands that the option is absent, not
        // that it is an empty string.
        EXPECT_EQ(parsed.value().email, row.email);
        EXPECT_EQ(parsed.value().password, row.password);
    }
}

TEST(HeadlessOptionsTest, ApiBasesFromTheCommandLineElseTheEnvironmentElseNone) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> environment;
        std::vector<std::string> bases;  // expected
        const char* error;               // expected error text, or none
    };
    const Row rows[] = {
        {"build's addresses", {}, {}, {}, nullptr},
        {"empty variable", {}, "", {}, nullptr},
        {"options in order",
         {"--api-base", "http://127.0.0.1:9000", "--api-base", "https://b.test"},
         "http://ignored",
         {"http://127.0.0.1:9000", "https://b.test"},
         nullptr},
        {"variable", {}, "http://a:1,https://b", {"http://a:1", "https://b"}, nullptr},
        {"missing value", {"--api-base"}, {}, {}, "missing value after --api-base"},
        {"no scheme", {"--api-base", "127.0.0.1:8765"}, {}, {}, "bad API base address"},
        {"no host", {"--api-base", "http://"}, {}, {}, "bad API base address"},
        {"line break", {"--api-base", "http://a\r\nX: y"}, {}, {}, "bad API base address"},
        {"empty entry in the variable", {}, "http://a,", {}, "bad API base address \"\" in"},
        {"stray word", {"http://a"}, {}, {}, "unexpected word \"http://a\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The second argument is the password variable and the third the one for API bases; mixing
        // them up would leave the bases empty.
        auto parsed = parseHeadlessArguments(row.args, std::nullopt, row.environment);
        if (row.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message.rfind(row.error, 0), 0u) << parsed.error().message;
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed.value().apiBases, row.bases);
    }
    // The short form must set the same flag as --quiet.
    auto quiet = parseHeadlessArguments({"-q"}, std::nullopt);
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet.value().quiet);
}

// --email implies a run without windows and --window cancels that, whichever of the two comes
// first: the last two rows give them in both orders.
TEST(HeadlessOptionsTest, WindowsUnlessHeadlessOrSigningInFromTheCommandLine) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool headless;
    } rows[] = {
        {"nothing: the desktop", {}, false},
        {"an API base alone: the desktop", {"--api-base", "http://127.0.0.1:1"}, false},
        {"--headless", {"--headless"}, true},
        {"--email signs in without windows", {"--email", "a@b.c"}, true},
        {"--window keeps them with --email", {"--window", "--email", "a@b.c"}, false},
        {"a tour with the window signing in",
         {"--email", "a@b.c", "--window", "--screenshot-tour", "/tmp/t"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The password is supplied because the rows with --email would otherwise stop at "no
        // password" before the headless choice could be checked.
        auto parsed = parseHeadlessArguments(row.args, std::string("pw"));
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed.value().headless, row.headless);
    }
}

// "kova profile.ovpn": profile files are taken in the order given; any other word is
// still a mistake.
TEST(HeadlessOptionsTest, ProfileFilesAreArgumentsOtherWordsAreNot) {
    // The extension decides what counts as a profile, and its case matters: "profile.ovpn" is
    // taken but "HOME.OVPN" is an unexpected word. Spaces in a name are fine, since each word
    // arrives already separated.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> files;
        const char* error;
    } rows[] = {
        {"one profile", {"profile.ovpn"}, {"profile.ovpn"}, nullptr},
        {"several, with options",
         {"--quiet", "/tmp/a.kova", "b c.conf"},
         {"/tmp/a.kova", "b c.conf"},
         nullptr},
        {"not a profile", {"notes.txt"}, {}, "unexpected word \"notes.txt\""},
        {"extension in upper case", {"HOME.OVPN"}, {}, "unexpected word"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parseHeadlessArguments(row.args, std::nullopt);
        if (row.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message.rfind(row.error, 0), 0u) << parsed.error().message;
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed.value().files, row.files);
    }
}

// These three options each take a value and stay unset when not given. The table then covers
// missing values and combinations that cannot work together.
TEST(HeadlessOptionsTest, ServiceSocketsAndScreenshotTour) {
    auto given = parseHeadlessArguments({"--helper-socket", "/run/user/1/h.sock", "--server-socket",
                                         "/run/user/1/s.sock", "--screenshot-tour", "/tmp/shots"},
                                        std::nullopt);
    ASSERT_TRUE(given) << given.error().message;
    EXPECT_EQ(given.value().helperSocket, "/run/user/1/h.sock");
    EXPECT_EQ(given.value().serverSocket, "/run/user/1/s.sock");
    EXPECT_EQ(given.value().screenshotTour, "/tmp/shots");
    auto none = parseHeadlessArguments({}, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value().helperSocket);
    EXPECT_FALSE(none.value().serverSocket);
    EXPECT_FALSE(none.value().screenshotTour);

    // An option name is not accepted as a socket path, so "--helper-socket --quiet" reports the
    // missing path instead of using "--quiet" as the socket. The tour needs windows, so it fails
    // both with --headless and with --email alone, which implies headless.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    } rows[] = {
        {"socket missing", {"--helper-socket"}, "--helper-socket needs a socket path"},
        {"socket empty", {"--helper-socket", ""}, "--helper-socket needs a socket path"},
        {"option taken for the socket",
         {"--helper-socket", "--quiet"},
         "--helper-socket needs a socket path"},
        {"daemon socket missing", {"--server-socket"}, "--server-socket needs a socket path"},
        {"daemon socket empty", {"--server-socket", ""}, "--server-socket needs a socket path"},
        {"folder missing", {"--screenshot-tour"}, "--screenshot-tour needs a folder"},
        {"tour without windows",
         {"--headless", "--screenshot-tour", "/tmp/t"},
         "--screenshot-tour needs the window"},
        {"tour with --email alone",
         {"--email", "a@b.c", "--screenshot-tour", "/tmp/t"},
         "--screenshot-tour needs the window; add --window"},
        {"both ways", {"--window", "--headless"}, "--window and --headless exclude each other"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With a password present, the row that has --email gets past the password check and fails
        // on the tour instead.
        auto parsed = parseHeadlessArguments(row.args, std::string("pw"));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message.rfind(row.error, 0), 0u) << parsed.error().message;
        EXPECT_EQ(parsed.error().code, 2);
    }
}

}  // namespace

// The same pair, --window with --headless, is an error in the table above. Here it parses, because
// --version ends the checking first.
TEST(HeadlessOptionsTest, VersionStopsBeforeTheOtherChecks) {
    // The package's test and the installed tools ask "--version" on a machine without an
    // account; it must not fail on what the rest of the line lacks.
    auto parsed = parseHeadlessArguments({"--version", "--window", "--headless"}, std::nullopt);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(parsed.value().version);
    auto none = parseHeadlessArguments({}, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value().version);
}
