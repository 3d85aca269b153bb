// The command lines of kova-echo, kova-devbackend and kova, run as the programs
// themselves: help, unknown flags, stray words and each bad value, with the exit code
// and the words the message must hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/Files.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tools/kova-devbackend/DevBackendArguments.h"

using namespace kova;

namespace {

// One run of a program: the words after its name, the exit code it must give and the fragments its
// output must hold. The environment comes last with a default, so a row names it only when the
// case depends on it.
struct Line {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> words;  // on standard output for 0, standard error otherwise
    std::map<std::string, std::string> environment = {};
};

// Starts the program afresh for each row, with SCOPED_TRACE naming the row in a failure. The
// ASSERT checks return from this function, so a row that does not start or hangs skips the rows
// after it, while a wrong exit code or a missing word lets them run.
void runLines(const std::string& program, const std::vector<Line>& lines) {
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), line.args.begin(), line.args.end());
        // The limit catches a program that accepts a value it should refuse and goes on serving:
        // the row then fails with what was printed so far.
        const test::ProgramRun run =
            test::runProgram(argv, line.environment, std::chrono::seconds(20));
        ASSERT_TRUE(run.started);
        ASSERT_FALSE(run.timedOut) << "still running: " << run.out << run.err;
        EXPECT_EQ(run.exitCode, line.exitCode) << run.out << run.err;
        // The stream follows the expected code, not the actual one: a row expecting 2 searches
        // standard error even if the program exited with 0.
        const std::string& text = line.exitCode == 0 ? run.out : run.err;
        for (const std::string& word : line.words) {
            EXPECT_NE(text.find(word), std::string::npos) << "no \"" << word << "\" in:\n" << text;
        }
    }
}

// A TCP port on 127.0.0.1 that another listener holds while it lives.
class HeldPort {
  public:
    // Binds with sin_port left at zero, so the kernel picks a free port, and getsockname then
    // reads back which one. A failure at any step leaves port_ at 0, which the test using this
    // class checks for before running its rows.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    // Closing gives the port up, so the object must outlive the run that is meant to find it
    // taken.
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Malformed arguments exit with 2, while the bind address outside loopback parses and is refused
// with 1. The --port rows show its parts separated by colons: 9:-1 fails on the secret and 9:1:x
// on the ballast. Limits are tried from outside, such as 65 answers against 64. The nan row
// matters because a NaN compares false with both 0 and 1, so a check written only as "below 0 or
// above 1" would let it through.
TEST(CommandLineTest, EchoResponder) {
    runLines(KOVA_ECHO_PROGRAM,
             {
                 {"help", {"--help"}, 0, {"usage: kova-echo", "--delay-ms"}},
                 {"short help", {"-h"}, 0, {"usage: kova-echo"}},
                 {"no arguments", {}, 2, {"no --port given", "usage: kova-echo"}},
                 {"unknown flag", {"--frobnicate"}, 2, {"unknown option --frobnicate", "usage:"}},
                 {"stray word", {"--port", "9", "stray"}, 2, {"unexpected word \"stray\""}},
                 {"missing value", {"--port"}, 2, {"missing value after --port"}},
                 {"flag given a value", {"--corrupt-tag=1"}, 2, {"--corrupt-tag takes no value"}},
                 {"port too large", {"--port", "70000"}, 2, {"\"70000\" for --port", "65535"}},
                 {"negative secret", {"--port", "9:-1"}, 2, {"for --port", "secret"}},
                 {"bad ballast", {"--port", "9:1:x"}, 2, {"for --port", "ballast"}},
                 {"drop above 1", {"--port", "9", "--drop", "1.5"}, 2, {"for --drop", "0 to 1"}},
                 {"negative drop", {"--port", "9", "--drop", "-0.1"}, 2, {"for --drop"}},
                 {"drop not a number", {"--port", "9", "--drop", "nan"}, 2, {"for --drop"}},
                 {"negative delay", {"--port", "9", "--delay-ms", "-5"}, 2, {"for --delay-ms"}},
                 {"delay too long",
                  {"--port", "9", "--delay-ms", "600000"},
                  2,
                  {"for --delay-ms", "0 to 60000"}},
                 {"too many answers", {"--port", "9", "--answer", "65"}, 2, {"for --answer", "64"}},
                 {"negative answers", {"--port", "9", "--answer", "-1"}, 2, {"for --answer"}},
                 {"outside loopback",
                  {"--port", "0", "--bind", "10.1.2.3"},
                  1,
                  {"refusing to bind outside loopback"}},
             });
}

// A delay that is not a number gets the same "0 to 60" message as a range error. The last row has
// valid arguments, but a socket cannot be created in a folder that does not exist, so it exits
// with 1 instead of 2.
TEST(CommandLineTest, ScriptedHelper) {
    runLines(KOVA_SCRIPTED_HELPER_PROGRAM,
             {
                 {"help", {"--help"}, 0, {"usage: kova-scripted-helper", "--helper-socket"}},
                 {"no socket", {}, 2, {"--socket PATH is required", "usage:"}},
                 {"bad delay", {"--socket", "/tmp/s", "--up-after", "x"}, 2, {"0 to 60"}},
                 {"folder missing",
                  {"--socket", "/nonexistent-kova-folder/helper.sock"},
                  1,
                  {"cannot listen on /nonexistent-kova-folder/helper.sock"}},
             });
}

// The delay of 61 is one past the limit of 60, and 1.5 clients is refused for not being whole. The
// forwarding row checks that the message names the accepted choices, not just the bad one.
TEST(CommandLineTest, ScriptedServer) {
    runLines(KOVA_SCRIPTED_SERVER_PROGRAM,
             {
                 {"help", {"--help"}, 0, {"usage: kova-scripted-server", "--server-socket"}},
                 {"no socket", {}, 2, {"--socket PATH is required", "usage:"}},
                 {"bad delay", {"--socket", "/tmp/s", "--running-after", "61"}, 2, {"0 to 60"}},
                 {"fractional clients", {"--socket", "/tmp/s", "--clients", "1.5"}, 2, {"whole"}},
                 {"unknown forwarding",
                  {"--socket", "/tmp/s", "--port-forward", "upnp"},
                  2,
                  {"open or manual"}},
                 {"folder missing",
                  {"--socket", "/nonexistent-kova-folder/server.sock"},
                  1,
                  {"cannot listen on /nonexistent-kova-folder/server.sock"}},
             });
}

// The temporary folder and the plain file are each passed where the other kind is wanted: the
// folder as --scenario, the file as --downloads. Those rows and the taken port exit with 1, since
// the arguments themselves are well formed; a host outside loopback exits with 2, unlike in the
// echo responder.
TEST(CommandLineTest, DevelopmentBackend) {
    test::TempDir dir;
    const std::string file = dir.file("plain-file");
    // The call returns something true on failure, so ASSERT_FALSE means the file was written.
    ASSERT_FALSE(writeFileAtomically(file, "{}", 0600));
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    runLines(KOVA_DEVBACKEND_PROGRAM,
             {
                 {"help", {"--help"}, 0, {"usage: kova-devbackend", "--allow-non-loopback"}},
                 {"short help", {"-h"}, 0, {"usage: kova-devbackend"}},
                 {"unknown flag", {"--bogus"}, 2, {"unknown option --bogus", "usage:"}},
                 {"stray word", {"serve"}, 2, {"unexpected word \"serve\""}},
                 {"missing value", {"--port"}, 2, {"missing value after --port"}},
                 {"flag given a value", {"--allow-non-loopback=yes"}, 2, {"takes no value"}},
                 {"port not a number", {"--port", "x"}, 2, {"\"x\" for --port"}},
                 {"port too large", {"--port", "65536"}, 2, {"for --port", "65535"}},
                 {"any address",
                  {"--host", "0.0.0.0"},
                  2,
                  {"refusing to listen on 0.0.0.0", "--allow-non-loopback"}},
                 {"other machine", {"--host", "192.0.2.1"}, 2, {"refusing to listen on 192.0.2.1"}},
                 {"a name", {"--host", "example.com"}, 2, {"for --host", "not looked up"}},
                 {"echo port zero", {"--echo-port", "0"}, 2, {"for --echo-port", "port"}},
                 {"echo secret", {"--echo-port", "9:x"}, 2, {"for --echo-port", "secret"}},
                 {"scenario is a folder", {"--scenario", dir.path()}, 1, {"is a folder"}},
                 {"scenario missing",
                  {"--scenario", dir.file("none.json")},
                  1,
                  {"cannot read", "No such file or directory"}},
                 {"downloads missing",
                  {"--downloads", dir.file("none")},
                  1,
                  {"--downloads", "No such file or directory"}},
                 {"downloads a file", {"--downloads", file}, 1, {"--downloads", "not a folder"}},
                 {"port taken",
                  {"--port", std::to_string(held.port())},
                  1,
                  {"cannot listen on 127.0.0.1:" + std::to_string(held.port()),
                   "Address already in use"}},
             });
}

TEST(CommandLineTest, DevelopmentBackendHostsAreAddressesOrLocalhostWithoutLookup) {
    const std::pair<std::vector<std::string>, const char*> rows[] = {
        {{"--host", "localhost"}, "127.0.0.1"},
        {{"--host", "::1"}, "::1"},
        {{"--host=127.0.0.2"}, "127.0.0.2"},
        {{"--host", "0.0.0.0", "--allow-non-loopback"}, "0.0.0.0"},
    };
    for (const auto& [args, host] : rows) {
        SCOPED_TRACE(host);
        auto parsed = devbackend::parseDevBackendArguments(args, "demo.json");
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed.value().host, host);
    }
}

// The environment row gives a comma-separated list whose first address is good, and the message
// must quote only "nope", the bad entry. The last row points XDG_DATA_HOME at a plain file, so the
// KOVA folder cannot be made beneath it and the run exits with 1; its configuration folder is kept
// inside the temporary one.
TEST(CommandLineTest, Application) {
    test::TempDir dir;
    const std::string file = dir.file("plain-file");
    ASSERT_FALSE(writeFileAtomically(file, "x", 0600));
    const std::string emptyPassword = dir.file("empty-password");
    // The text on the second line shows that only the first line counts: the file is not empty,
    // yet it must be refused.
    ASSERT_FALSE(writeFileAtomically(emptyPassword, "\nsecond line\n", 0600));
    runLines(
        KOVA_APP_PROGRAM,
        {
            {"help", {"--help"}, 0, {"usage: kova", "--api-base", "KOVA_API_BASES", "--quiet"}},
            {"unknown flag", {"--verbose"}, 2, {"unknown option --verbose", "usage: kova"}},
            {"stray word", {"list"}, 2, {"unexpected word \"list\""}},
            {"missing value", {"--email"}, 2, {"missing value after --email"}},
            {"password file is a folder",
             {"--email", "a@b", "--password-file", dir.path()},
             2,
             {"the password file " + dir.path() + " is a folder"}},
            {"password file with an empty first line",
             {"--email", "a@b", "--password-file", emptyPassword},
             2,
             {"empty first line"}},
            {"bad base", {"--api-base", "ftp://x"}, 2, {"bad API base address \"ftp://x\""}},
            {"base with a blank", {"--api-base", "http://a b"}, 2, {"bad API base address"}},
            {"bad base in the environment",
             {},
             2,
             {"KOVA_API_BASES", "\"nope\""},
             {{"KOVA_API_BASES", "http://127.0.0.1:1,nope"}}},
            {"data folder under a file",
             {},
             1,
             {"data folder " + file + "/KOVA", "Not a directory"},
             {{"XDG_DATA_HOME", file}, {"XDG_CONFIG_HOME", dir.file("config")}}},
        });
}

}  // namespace
