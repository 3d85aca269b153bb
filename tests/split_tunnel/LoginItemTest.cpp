// Start at login through the XDG autostart entry, first-launch registration, and the
// auto-connect default.
#include "split_tunnel/LoginItem.h"

#include <gtest/gtest.h>

#include "core/Files.h"
#include "tests/support/TempDir.h"

namespace kova {
namespace {

// Checks that the autostart entry is written, removed and refused correctly in a temporary folder,
// and that auto-connect is off by default. The first setup call registers the program unless start
// at login is already off, and records HasLaunchedBefore; later setup calls change nothing. Items
// made by one fixture share the stored settings, log and folder, so a second makeItem stands for a
// later launch.
class LoginItemTest : public ::testing::Test {
  protected:
    LoginItem makeItem(const std::string& program = "/opt/KOVA Apps/kova") {
        LoginItemSettings settings;
        settings.autostartDir = dir.file("config/autostart");
        settings.executablePath = program;
        return LoginItem(defaults, log, settings);
    }
    std::string entryPath() const { return dir.file("config/autostart/net.kova.KOVA.desktop"); }

    test::TempDir dir;
    MemoryUserDefaults defaults;
    RecordingLog log;
};

TEST_F(LoginItemTest, FirstLaunchRegistersOnceAndUntickingRemovesIt) {
    auto item = makeItem();
    item.setupLoginItemIfNeeded();
    EXPECT_EQ(readFile(entryPath()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=KOVA\n"
              "Exec=\"/opt/KOVA Apps/kova\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(log.contains("Created launch agent at " + entryPath()));
    EXPECT_EQ(defaults.boolValue("HasLaunchedBefore"), true);

    item.startAtLoginChanged(false);
    EXPECT_FALSE(fileExists(entryPath()));
    EXPECT_TRUE(log.contains("Removed launch agent at " + entryPath()));
    // The fallback is true, so false can only come from a stored value and not from a missing key.
    EXPECT_EQ(defaults.boolValue("StartAtLogin", true), false);

    // Later launches leave it to the checkbox.
    auto next = makeItem();
    next.setupLoginItemIfNeeded();
    EXPECT_FALSE(fileExists(entryPath()));

    next.startAtLoginChanged(true);
    EXPECT_TRUE(fileExists(entryPath()));
}

TEST_F(LoginItemTest, FirstLaunchWithStartAtLoginAlreadyOffWritesNothing) {
    defaults.set("StartAtLogin", false);
    makeItem().setupLoginItemIfNeeded();
    EXPECT_FALSE(fileExists(entryPath()));
    // The launch is recorded even though nothing was registered.
    EXPECT_TRUE(defaults.boolValue("HasLaunchedBefore"));
    // Removing what is not there logs nothing.
    makeItem().setLoginItemEnabled(false);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoginItemTest, ProgramPathIsQuotedForTheExecKey) {
    struct Case {
        const char* path;
        std::optional<std::string> exec;
    };
    // Two layers of escaping apply. Exec quoting puts a backslash before a dollar, backtick, quote
    // or backslash, then the desktop file's string rules double each backslash. So a dollar gains
    // two backslashes in the file, and one backslash becomes four. A percent sign is doubled
    // because it starts a field code. A newline would begin another key, so that path gives no
    // text.
    const Case cases[] = {
        {"/usr/bin/kova", "Exec=\"/usr/bin/kova\"\n"},
        {"/a b/$HOME/`x`/\"q\"/kova", "Exec=\"/a b/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"/kova\"\n"},
        {"/100%/k\\ova", "Exec=\"/100%%/k\\\\\\\\ova\"\n"},
        {"/tmp/x\nExec=/bin/sh", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto text = autostartEntryText(c.path);
        // Stops the test on a mismatch, so c.exec surely holds a value when it is dereferenced
        // below.
        ASSERT_EQ(text.has_value(), c.exec.has_value());
        if (text) {
            EXPECT_NE(text->find(*c.exec), std::string::npos) << *text;
        }
    }
    // The same refusal seen through the item: no file, and exactly one log line.
    makeItem("/tmp/x\nExec=/bin/sh").setLoginItemEnabled(true);
    EXPECT_FALSE(fileExists(entryPath()));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Failed to set login item: "));
}

TEST(AutoConnect, OffUntilChosen) {
    MemoryUserDefaults defaults;
    EXPECT_FALSE(shouldAutoConnect(defaults));
    RecordingLog log;
    // Empty settings are enough here, since only the stored auto-connect choice is checked.
    LoginItem item(defaults, log, LoginItemSettings{});
    item.autoConnectChanged(true);
    EXPECT_TRUE(shouldAutoConnect(defaults));
    item.autoConnectChanged(false);
    EXPECT_FALSE(shouldAutoConnect(defaults));
}

}  // namespace
}  // namespace kova
