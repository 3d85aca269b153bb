#include <gtest/gtest.h>

#include "daemon/SystemCommands.h"

namespace kova::daemon {
namespace {

TEST(ForkExecSystemCommands, InputOutputAndStatus) {
    ForkExecSystemCommands commands;
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        int status;
        std::string output;
    } cases[] = {
        {"input comes back, trimmed, errors joined",
         {"/bin/sh", "-c", "cat; echo oops >&2; exit 4"},
         "  hello\n",
         4,
         "hello\noops"},
        // A tool that exits without reading a large input must not take the caller
        // down with SIGPIPE.
        {"input left unread", {"/bin/true"}, std::string(4 << 20, 'x'), 0, ""},
        // Input and output larger than a pipe at the same time.
        {"both ways at once",
         {"/bin/cat"},
         std::string(1 << 20, 'y'),
         0,
         std::string(1 << 20, 'y')},
        {"relative program", {"sh", "-c", "true"}, "", -1, ""},
        {"missing program", {"/nonexistent/tool"}, "", 127, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = commands.run(c.argv, c.input);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output.size(), c.output.size());
        EXPECT_TRUE(result.output == c.output);
    }
    // Output beyond a megabyte is dropped, not kept.
    const auto flood = commands.run({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' z"});
    EXPECT_EQ(flood.status, 0);
    EXPECT_LT(flood.output.size(), 1100000u);
}

}  // namespace
}  // namespace kova::daemon
