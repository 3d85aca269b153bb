// The desktop program as a user runs it: on the offscreen platform, where there is no
// tray, and on a real X display (Xvfb) with a system tray host (trayer), where the
// tray icon, its menu, the window it opens and "Quit" are used through real input.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Files.h"
#include "core/Json.h"
#include "tests/support/TempDir.h"
#include "tests/ui/ChildProcess.h"
#include "tests/ui/SettingsWindowPoints.h"

namespace kova {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::waitFor;

// A fresh user with nothing stored, and a backend address where nothing answers, so
// that no request leaves the machine.
std::vector<std::string> userEnvironment(const std::string& home) {
    std::vector<std::string> env = {
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_DATA_HOME=" + home + "/data",
        "XDG_CACHE_HOME=" + home + "/cache",
        "XDG_RUNTIME_DIR=" + home,
        "KOVA_API_BASES=http://127.0.0.1:9",
        "PATH=/usr/bin:/bin",
    };
    if (const char* value = std::getenv("UBSAN_OPTIONS"))
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    // The X keyboard library hands strndup a bounded buffer without a terminating NUL,
    // which is allowed; strict string checks would report it as an overflow.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "strict_string_checks=0");
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + KOVA_LSAN_SUPPRESSIONS);
    return env;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(DesktopStartTest, StartsOffscreenWithoutTrayAndQuitsOnTerminate) {
    test::TempDir home;
    auto env = userEnvironment(home.path());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    ChildProcess kova({KOVA_APP_PROGRAM}, env, home.file("kova.err"));
    ASSERT_TRUE(kova.started());
    ASSERT_TRUE(waitFor(
        [&] { return contains(kova.errText(), "Desktop started") || !kova.running(); }, 30s))
        << kova.errText();
    EXPECT_TRUE(contains(kova.errText(), "no system tray")) << kova.errText();
    kova.signal(SIGTERM);
    EXPECT_EQ(kova.waitExit(10s), 0) << kova.errText();
}

// "Language" chooses the texts at the next start, also where the environment names no
// locale at all (as here: no LANG), and after the application object exists.
TEST(DesktopStartTest, TheLanguagePreferenceSpeaksRussianFromTheStart) {
    for (const bool russian : {true, false}) {
        SCOPED_TRACE(russian ? "ru" : "system");
        test::TempDir home;
        std::filesystem::create_directories(home.path() + "/config/kova");
        if (russian) {
            std::ofstream(home.path() + "/config/kova/preferences.json") << R"({"Language": "ru"})";
        }
        auto env = userEnvironment(home.path());
        env.push_back("QT_QPA_PLATFORM=offscreen");
        ChildProcess kova({KOVA_APP_PROGRAM}, env, home.file("kova.err"));
        ASSERT_TRUE(kova.started());
        const auto started = [&] {
            const std::string err = kova.errText();
            return contains(err, "Desktop started") && (contains(err, "KOVA VPN запускается...") ||
                                                        contains(err, "KOVA VPN starting..."));
        };
        ASSERT_TRUE(waitFor([&] { return started() || !kova.running(); }, 30s)) << kova.errText();
        EXPECT_EQ(contains(kova.errText(), "KOVA VPN запускается..."), russian) << kova.errText();
        EXPECT_EQ(contains(kova.errText(), "KOVA VPN starting..."), !russian) << kova.errText();
        kova.signal(SIGTERM);
        EXPECT_EQ(kova.waitExit(10s), 0) << kova.errText();
    }
}

class RealDisplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool"}) {
            if (::access(program, X_OK) != 0) {
                GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
            }
        }
        for (int n = 40 + ::getpid() % 40; n < 200; ++n) {
            if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                display = ":" + std::to_string(n);
                break;
            }
        }
        ASSERT_FALSE(display.empty());
        xvfb = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", display, "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, home.file("xvfb.err"));
        ASSERT_TRUE(waitFor([&] { return xdo({"getdisplaygeometry"}).has_value(); }, 10s))
            << xvfb->errText();
        tray = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                     "--widthtype", "request", "--height", "32", "--SetDockType",
                                     "true"},
            std::vector<std::string>{"DISPLAY=" + display}, home.file("trayer.err"));
        ASSERT_TRUE(waitFor(
            [&] {
                return xdo({"search", "--class", "trayer"}).has_value();
            },
            10s))
            << tray->errText();
    }

    std::optional<std::string> xdo(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        return test::commandOutput(args, {"DISPLAY=" + display});
    }

    // The first visible window whose name is exactly `name`.
    std::optional<std::string> visibleWindow(const std::string& name) {
        auto out = xdo({"search", "--onlyvisible", "--name", "^" + name + "$"});
        if (!out || out->empty()) return std::nullopt;
        return out->substr(0, out->find('\n'));
    }

    // The middle of the tray host's widest window, where the one icon sits.
    std::optional<std::pair<int, int>> trayIconCenter() {
        auto ids = xdo({"search", "--class", "trayer"});
        if (!ids) return std::nullopt;
        std::istringstream lines(*ids);
        std::string id;
        std::optional<std::pair<int, int>> best;
        int bestWidth = 0;
        while (std::getline(lines, id)) {
            auto shell = xdo({"getwindowgeometry", "--shell", id});
            if (!shell) continue;
            int x = 0, y = 0, w = 0, h = 0;
            std::istringstream fields(*shell);
            std::string line;
            while (std::getline(fields, line)) {
                const auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                const std::string key = line.substr(0, eq);
                const int value = std::stoi(line.substr(eq + 1));
                if (key == "X") x = value;
                if (key == "Y") y = value;
                if (key == "WIDTH") w = value;
                if (key == "HEIGHT") h = value;
            }
            if (w > bestWidth && h >= 16) {
                bestWidth = w;
                best = std::make_pair(x + w / 2, y + h / 2);
            }
        }
        if (bestWidth < 16) return std::nullopt;
        return best;
    }

    test::TempDir home;
    std::string display;
    std::unique_ptr<ChildProcess> xvfb;
    std::unique_ptr<ChildProcess> tray;
};

TEST_F(RealDisplayTest, TrayOpensTheWindowAndItsMenuQuits) {
    auto env = userEnvironment(home.path());
    env.push_back("DISPLAY=" + display);
    ChildProcess kova({KOVA_APP_PROGRAM}, env, home.file("kova.err"));
    ASSERT_TRUE(waitFor(
        [&] { return contains(kova.errText(), "Desktop started") || !kova.running(); }, 30s))
        << kova.errText();
    ASSERT_TRUE(contains(kova.errText(), "with a system tray")) << kova.errText();

    // Without an installed VPN helper the start asks to install it: "Cancel".
    std::optional<std::string> alert;
    if (waitFor([&] { return (alert = visibleWindow("Helper Required")).has_value(); }, 10s)) {
        ASSERT_TRUE(xdo({"windowfocus", "--sync", *alert}));
        ASSERT_TRUE(xdo({"key", "Escape"}));
        ASSERT_TRUE(waitFor([&] { return !visibleWindow("Helper Required"); }, 10s));
    }

    // The window shows at start; Ctrl+Q closes it and the program stays in the tray.
    std::optional<std::string> window;
    ASSERT_TRUE(waitFor([&] { return (window = visibleWindow("KOVA VPN")).has_value(); }, 10s));
    ASSERT_TRUE(xdo({"windowfocus", "--sync", *window}));
    ASSERT_TRUE(xdo({"key", "ctrl+q"}));
    ASSERT_TRUE(waitFor([&] { return !visibleWindow("KOVA VPN"); }, 10s));
    EXPECT_TRUE(kova.running());

    // A click on the tray icon opens it again.
    std::optional<std::pair<int, int>> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = trayIconCenter()).has_value(); }, 10s));
    const std::string x = std::to_string(icon->first), y = std::to_string(icon->second);
    ASSERT_TRUE(xdo({"mousemove", "--sync", x, y, "click", "1"}));
    ASSERT_TRUE(waitFor([&] { return visibleWindow("KOVA VPN").has_value(); }, 10s));

    // The tray's menu, photographed with the whole display, then "Quit" (its last item).
    ASSERT_TRUE(xdo({"mousemove", "--sync", x, y, "click", "3"}));
    std::this_thread::sleep_for(500ms);
    const std::string shot = home.file("display.png");
    const auto grabbed = test::commandOutput({KOVA_SCREENSHOTS_PROGRAM, "--whole-display", shot},
                                             {"DISPLAY=" + display});
    EXPECT_TRUE(grabbed && std::filesystem::file_size(shot) > 1000);
    ASSERT_TRUE(xdo({"key", "Up", "Return"}));
    EXPECT_EQ(kova.waitExit(15s), 0) << kova.errText();
}

// Settings opened from the tray's menu on a real display: a mode switch with unsaved
// edits asks; "Cancel" (Escape) keeps everything, "Save" (Return, the default) stores the
// edited list and switches; Ctrl+W then closes the clean window. Mouse and keys are real
// X input (xdotool); what the window did is read back from the stored settings.
TEST_F(RealDisplayTest, SettingsFromTheTrayAskBeforeSwitchingWithUnsavedEdits) {
    const std::string config = home.path() + "/config/kova";
    std::filesystem::create_directories(config);
    {
        std::ofstream prefs(config + "/preferences.json");
        prefs
            << R"({"SplitTunnelMode": 1, "SplitTunnelSubMode": 1,)"
            << R"( "SplitTunnelText": "198.51.100.1\n", "SplitTunnelTextWhite": "198.51.100.2\n"})";
    }
    const auto stored = [&]() -> Json {
        auto text = readFile(config + "/preferences.json");
        auto json = text ? parseJson(*text) : std::nullopt;
        return json && json->is_object() ? *json : Json::object();
    };
    auto env = userEnvironment(home.path());
    env.push_back("DISPLAY=" + display);
    ChildProcess kova({KOVA_APP_PROGRAM}, env, home.file("kova.err"));
    ASSERT_TRUE(waitFor(
        [&] { return contains(kova.errText(), "Desktop started") || !kova.running(); }, 30s))
        << kova.errText();
    ASSERT_TRUE(contains(kova.errText(), "with a system tray")) << kova.errText();
    std::optional<std::string> alert;
    if (waitFor([&] { return (alert = visibleWindow("Helper Required")).has_value(); }, 10s)) {
        ASSERT_TRUE(xdo({"windowfocus", "--sync", *alert}));
        ASSERT_TRUE(xdo({"key", "Escape"}));
        ASSERT_TRUE(waitFor([&] { return !visibleWindow("Helper Required"); }, 10s));
    }

    // The tray's menu: "Open", "Connect" (disabled while signed out), then "Settings".
    std::optional<std::pair<int, int>> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = trayIconCenter()).has_value(); }, 10s));
    const std::string iconX = std::to_string(icon->first), iconY = std::to_string(icon->second);
    ASSERT_TRUE(xdo({"mousemove", "--sync", iconX, iconY, "click", "3"}));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(xdo({"key", "Down", "Down", "Return"}));
    std::optional<std::string> settings;
    ASSERT_TRUE(waitFor([&] { return (settings = visibleWindow("Settings")).has_value(); }, 10s))
        << kova.errText();

    // Where the editor and the "Only listed" segment are, from the window's place.
    auto shell = xdo({"getwindowgeometry", "--shell", *settings});
    ASSERT_TRUE(shell);
    int x = 0, y = 0;
    std::istringstream fields(*shell);
    for (std::string line; std::getline(fields, line);) {
        if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    const auto at = [&](int dx, int dy) {
        return std::vector<std::string>{
            "mousemove", "--sync", std::to_string(x + dx), std::to_string(y + dy), "click", "1"};
    };
    const auto editorPoint = at(test::kSettingsEditorX, test::kSettingsEditorY);
    const auto onlyListedPoint = at(test::kSettingsOnlyListedX, test::kSettingsOnlyListedY);
    const std::string question = "Save changes to the list\\?";

    ASSERT_TRUE(xdo({"windowfocus", "--sync", *settings}));
    ASSERT_TRUE(xdo(editorPoint));
    ASSERT_TRUE(xdo({"key", "ctrl+End"}));
    ASSERT_TRUE(xdo({"type", "192.0.2.7"}));
    ASSERT_TRUE(xdo(onlyListedPoint));
    std::optional<std::string> box;
    ASSERT_TRUE(waitFor([&] { return (box = visibleWindow(question)).has_value(); }, 10s))
        << kova.errText();
    ASSERT_TRUE(xdo({"windowfocus", "--sync", *box}));
    ASSERT_TRUE(xdo({"key", "Escape"}));
    ASSERT_TRUE(waitFor([&] { return !visibleWindow(question); }, 10s));
    EXPECT_EQ(stored().value("SplitTunnelMode", -1), 1);
    EXPECT_EQ(stored().value("SplitTunnelText", ""), "198.51.100.1\n");

    ASSERT_TRUE(xdo({"windowfocus", "--sync", *settings}));
    ASSERT_TRUE(xdo(onlyListedPoint));
    ASSERT_TRUE(waitFor([&] { return (box = visibleWindow(question)).has_value(); }, 10s));
    ASSERT_TRUE(xdo({"windowfocus", "--sync", *box}));
    ASSERT_TRUE(xdo({"key", "Return"}));
    ASSERT_TRUE(waitFor(
        [&] {
            const Json now = stored();
            return now.value("SplitTunnelMode", -1) == 2 &&
                   now.value("SplitTunnelText", "") == "198.51.100.1\n192.0.2.7";
        },
        10s))
        << stored().dump();
    EXPECT_EQ(stored().value("SplitTunnelTextWhite", ""), "198.51.100.2\n");

    // The "Only listed" list is loaded and untouched: Ctrl+W closes without a question.
    ASSERT_TRUE(xdo({"windowfocus", "--sync", *settings}));
    ASSERT_TRUE(xdo({"key", "ctrl+w"}));
    ASSERT_TRUE(waitFor([&] { return !visibleWindow("Settings"); }, 10s));
    EXPECT_FALSE(visibleWindow(question));

    ASSERT_TRUE(xdo({"mousemove", "--sync", iconX, iconY, "click", "3"}));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(xdo({"key", "Up", "Return"}));
    EXPECT_EQ(kova.waitExit(15s), 0) << kova.errText();
}

// The README's run command on a display: the window stays on the screen until the user
// ends the demo; Ctrl-C (SIGINT to the script) stops everything it started.
TEST_F(RealDisplayTest, RunScriptKeepsTheWindowUntilInterruptedAndLeavesNothingBehind) {
    auto env = userEnvironment(home.path());
    const std::string temp = home.file("tmp");
    std::filesystem::create_directory(temp);
    env.push_back("DISPLAY=" + display);
    env.push_back("TMPDIR=" + temp);
    env.push_back(std::string("KOVA_BUILD_DIR=") + KOVA_TEST_BUILD_DIR);
    ChildProcess run(
        {"/bin/bash", std::string(KOVA_SOURCE_DIR) + "/scripts/run.sh", "--no-build", "--quiet"},
        env, home.file("run.err"));
    ASSERT_TRUE(run.started());
    std::optional<std::string> window;
    ASSERT_TRUE(waitFor(
        [&] { return (window = visibleWindow("KOVA VPN")).has_value() || !run.running(); }, 60s))
        << run.errText();
    if (!window && contains(run.errText(), "could not start")) {
        GTEST_SKIP() << "the demo's ports are taken on this machine:\n" << run.errText();
    }
    ASSERT_TRUE(window) << run.errText();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(run.running()) << "the demo ended by itself with a display:\n" << run.errText();

    run.signal(SIGINT);
    EXPECT_EQ(run.waitExit(30s), 130) << run.errText();
    EXPECT_FALSE(visibleWindow("KOVA VPN"));
    // No pictures with a display, and the run's own folder is gone.
    EXPECT_TRUE(std::filesystem::is_empty(temp));
}

}  // namespace
}  // namespace kova
