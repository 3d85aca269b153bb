/*
 * Drives the server controller through whole runs with a fake launcher, port forwarding and system
 * commands, on a queue whose time moves only when a test advances it. A start loads the NAT table,
 * launches the staged binary and waits 2.5 seconds for a confirmation; a stop, an exit or a failed
 * confirmation ends the run and gives the machine's resources back. Exit notices also arrive
 * through the queue, so a test must run it before looking at the result. The saved state file
 * links runs together and is checked after starts, stops, deconfiguring and restoring.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/Files.h"
#include "core/PlatformConstants.h"
#include "core/SystemLog.h"
#include "core/VirtualMainQueue.h"
#include "daemon/NatRules.h"
#include "daemon/SavedState.h"
#include "daemon/ServerController.h"
#include "tests/daemon/ControllerRig.h"

namespace kova::daemon {
namespace {

using test::FakeSystemCommands;
using test::Rig;

class ServerControllerTest : public ::testing::Test, protected Rig {};

TEST_F(ServerControllerTest, StartRefusalsChangeNothing) {
    // Refusals are returned as text and are not announced to the delegate.
    EXPECT_EQ(controller.startServer(), "not configured");
    EXPECT_TRUE(delegate.states.empty());
    configureAndStart();
    const auto notices = delegate.states.size();
    EXPECT_EQ(controller.startServer(), "already running");
    queue.advanceSeconds(2.5);
    EXPECT_EQ(controller.state(), kRunning);
    EXPECT_EQ(controller.startServer(), "already running");
    EXPECT_EQ(launcher.runs.size(), 1u);
    EXPECT_EQ(delegate.states.size(), notices + 1);  // only the confirmation
}

TEST_F(ServerControllerTest, LaunchesTheStagedServerWithTheSixArguments) {
    configureAndStart();
    ASSERT_EQ(launcher.runs.size(), 1u);
    const auto& launch = launcher.runs[0]->launch;
    // The copy in the server folder is launched, not the installed binary the request named.
    EXPECT_EQ(launch.executable, dir.file("bin/" + std::string(platform::kServerExecutableName)));
    EXPECT_EQ(launch.workingDirectory, dir.path());
    // The six arguments, then the management socket the daemon opens itself.
    EXPECT_EQ(launch.arguments,
              (std::vector<std::string>{"--config", "server.conf", "--script-security", "2",
                                        "--learn-address", "./learn-address.sh", "--management",
                                        "management.sock", "unix"}));
    EXPECT_TRUE(fileExists(dir.file("learn-address.sh")));
    // The access mode is written out for the hook script; without any setting it is "owner".
    EXPECT_EQ(readFile(dir.file("lan-access")), "owner\n");
    // Sleep is held off from the launch on, before the server is confirmed.
    EXPECT_EQ(awake.held, 1);
    EXPECT_EQ(awake.lastReason, "Hosting a personal VPN server");
    // The configure's stop and its own notice, then the start.
    EXPECT_EQ(delegate.states, (std::vector<int>{kStopped, kStopped, kStarting}));
}

// The transitions of a start, each ending in the state and error given.
TEST_F(ServerControllerTest, StateTable) {
    // The rows follow the order of a start. Without a default route it fails before the table is
    // loaded, whereas a missing binary or a refused launch is met afterwards, so there the table
    // has to come out again.
    const struct {
        const char* name;
        std::function<void(Rig&)> arrange;  // before the start
        std::function<void(Rig&)> act;      // after it
        int state;
        std::string lastError;
        bool natUp;  // the table went in (and, on failure, came out again)
    } cases[] = {
        {"no default route", [](auto& t) { t.iface.value.reset(); }, [](auto&) {}, kFailed,
         "no default route", false},
        {"binary missing",
         [](auto& t) {
             ::unlink(t.dir.file("bin/" + std::string(platform::kServerExecutableName)).c_str());
         },
         [](auto&) {}, kFailed, "server binary missing", true},
        {"launch refused", [](auto& t) { t.launcher.refusal = "No such file or directory"; },
         [](auto&) {}, kFailed, "launch: No such file or directory", true},
        {"confirmed by the log line", [](auto&) {},
         [](auto& t) {
             makeDirectories(t.dir.file("logs"));
             ASSERT_FALSE(writeFileAtomically(t.dir.file("logs/openvpn.log"),
                                              "x\nInitialization Sequence Completed\n"));
             // The process is marked as gone without an exit notice, so only the log line can
             // confirm this run.
             t.launcher.runs[0]->running = false;  // gone, but it had come up
             t.queue.advanceSeconds(2.5);
         },
         kRunning, "", true},
        {"confirmed by the live process", [](auto&) {},
         [](auto& t) {
             // The two advances pin the moment: still starting at 2.499 s, confirmed at 2.5 s.
             t.queue.advanceSeconds(2.499);
             ASSERT_EQ(t.controller.state(), kStarting);
             t.queue.advanceSeconds(0.001);
         },
         kRunning, "", true},
        {"neither after 2.5 s", [](auto&) {},
         [](auto& t) {
             // With no log line, no live process and no exit notice, the confirmation itself has
             // to declare the failure.
             t.launcher.runs[0]->running = false;
             t.queue.advanceSeconds(2.5);
         },
         kFailed, "server did not initialise", true},
        {"exits while starting; the confirmation then does nothing", [](auto&) {},
         [](auto& t) {
             t.launcher.exit(0, 1);
             t.queue.runPending();
             // The failure has been announced by now. The confirmation still due at 2.5 s must
             // neither announce it again nor change its error.
             const auto notices = t.delegate.states.size();
             t.queue.advanceSeconds(5);
             EXPECT_EQ(t.delegate.states.size(), notices);
         },
         kFailed, "server exited (1)", true},
        {"exits while running", [](auto&) {},
         [](auto& t) {
             t.queue.advanceSeconds(2.5);
             // The server was already confirmed, so this failure can come only from the exit
             // notice.
             t.launcher.exit(0, 137);
             t.queue.runPending();
         },
         kFailed, "server exited (137)", true},
        {"stopped while running: the exit is expected", [](auto&) {},
         [](auto& t) {
             t.queue.advanceSeconds(2.5);
             t.controller.stopServer();
             EXPECT_TRUE(t.launcher.runs[0]->terminated);
             // 143 would count as a failure in a run nobody had stopped.
             t.launcher.exit(0, 143);
             t.queue.advanceSeconds(5);
         },
         kStopped, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        ASSERT_TRUE(t.configure().ok);
        c.arrange(t);
        const auto started = t.controller.startServer();
        // startServer() returns an error only when the start itself fails. Rows that fail later
        // are still in kStarting here and must return nothing.
        EXPECT_EQ(started.value_or(""), t.controller.state() == kFailed ? c.lastError : "");
        c.act(t);
        EXPECT_EQ(t.controller.state(), c.state);
        EXPECT_EQ(t.controller.statusInfo().lastError.value_or(""), c.lastError);
        EXPECT_EQ(t.delegate.states.back(), c.state);
        EXPECT_EQ(t.tableLoaded(), c.natUp);
        // Whatever ends the run gives back the machine: table out, no inhibitor held.
        if (c.state != kRunning) {
            // A failed or stopped run that loaded the table must have deleted it at least once;
            // where it never went in, no delete is required.
            EXPECT_GE(t.nftTableDeletes(), c.natUp ? 1 : 0);
            EXPECT_EQ(t.awake.held, 0);
        }
    }
}

// The first run would be confirmed at 2.5 s. The second starts at 1 s and is due at 3.5 s, so the
// checks at 2.6 s and 3.6 s fall on either side of its own confirmation.
TEST_F(ServerControllerTest, NoticesOfAnEarlierRunNeverTouchTheNewOne) {
    configureAndStart();
    queue.advanceSeconds(1);
    controller.stopServer();
    ASSERT_EQ(controller.startServer(), std::nullopt);
    // The first process reports its exit late, and the first confirmation comes due
    // while the second run is still starting.
    launcher.exit(0, 143);
    queue.advanceSeconds(1.6);
    EXPECT_EQ(controller.state(), kStarting);
    // Only now is the second run's own timer due. Had the first run's timer counted, the state
    // would have changed in the step before.
    queue.advanceSeconds(1);
    EXPECT_EQ(controller.state(), kRunning);
    EXPECT_FALSE(log.contains("server exited"));
}

TEST_F(ServerControllerTest, StaleServersAreWaitedForThenKilled) {
    // pkill and pgrep take a regular expression, in which a bare dot matches any character.
    // Escaping the dots, anchoring the start and requiring " --config" limits the match to servers
    // run from this folder.
    std::string escapedDir;
    for (const char ch : dir.path())
        escapedDir += ch == '.' ? std::string("\\.") : std::string(1, ch);
    const std::string pattern =
        "^" + escapedDir + "/bin/" + std::string(platform::kServerExecutableName) + " --config";
    for (const bool lingers : {false, true}) {
        SCOPED_TRACE(lingers ? "ignores termination" : "goes away after two checks");
        // Fresh commands and a zeroed pause total keep the counts of the two rounds apart.
        commands = FakeSystemCommands{};
        pauses.total = {};
        int checks = 0;
        // Exit status 0 with a process id is how pgrep reports a match, so this server seems to
        // survive every check.
        if (lingers) commands.answer({"/usr/bin/pgrep"}, {0, "999"});
        // Nothing was started in this test, so the controller has to find leftover servers by
        // their command line.
        controller.stopServer();
        for (const auto& c : commands.calls) {
            if (c.argv[0] == "/usr/bin/pgrep") {
                EXPECT_EQ(c.argv, (std::vector<std::string>{"/usr/bin/pgrep", "-f", pattern}));
                ++checks;
            }
        }
        // The -9 must be the last command issued, after all the polite checks.
        const bool killed = !commands.calls.empty() &&
                            commands.calls.back().argv ==
                                std::vector<std::string>{"/usr/bin/pkill", "-9", "-f", pattern};
        EXPECT_EQ(commands.calls.front().argv,
                  (std::vector<std::string>{"/usr/bin/pkill", "-f", pattern}));
        // A server that is gone costs one check and no pause. One that lingers is checked 15
        // times, with pauses of 3.4 s in all, before it is killed.
        EXPECT_EQ(checks, lingers ? 15 : 1);
        EXPECT_EQ(killed, lingers);
        EXPECT_EQ(pauses.total, lingers ? Duration(std::chrono::milliseconds(3400)) : Duration{});
    }
}

TEST_F(ServerControllerTest, StatusInfoWhileRunning) {
    // A mapping that does not hold shows as "manual" but does not keep the server from running.
    forwarding.routerKeeps = false;
    configureAndStart();
    EXPECT_EQ(controller.statusInfo().clients, std::nullopt);  // only counted when running
    queue.advanceSeconds(2.5);
    const StatusInfo info = controller.statusInfo();
    EXPECT_EQ(info.state, kRunning);
    EXPECT_TRUE(info.configured);
    EXPECT_EQ(info.portForward, "manual");
    EXPECT_EQ(info.port, 1194);
    EXPECT_EQ(info.pid, 4242);
    EXPECT_EQ(info.clients, 3);
    EXPECT_EQ(info.lastError, std::nullopt);
    EXPECT_EQ(forwarding.opened, (std::vector<int>{1194, 1194}));  // configure, then start
}

TEST_F(ServerControllerTest, MappingIsRenewedHourlyWhileHostingOnly) {
    configureAndStart();
    ASSERT_EQ(forwarding.opened.size(), 2u);  // configure, then start
    // Time stops one millisecond short of the hour to show that the renewal is not early; the next
    // step completes the hour.
    queue.advanceSeconds(3600 - 0.001);
    EXPECT_EQ(forwarding.opened.size(), 2u);
    queue.advanceSeconds(0.001);
    EXPECT_EQ(forwarding.opened.size(), 3u);
    queue.advanceSeconds(3600);
    EXPECT_EQ(forwarding.opened.size(), 4u);
    // Three more hours pass after the exit, so a timer left running would add three mappings.
    launcher.exit(0, 1);  // a failure ends the renewal as a stop does
    queue.advanceSeconds(3 * 3600);
    EXPECT_EQ(forwarding.opened.size(), 4u);
}

// The flag records what the user asked for, not how the run went. Only an explicit stop clears it,
// even when the server has already failed.
TEST_F(ServerControllerTest, ShouldRunFollowsStartsAndStopsButNotFailures) {
    // The file is read anew on each call, so this checks what was saved rather than what the
    // controller holds in memory.
    const auto shouldRun = [&] {
        const auto saved = readSavedState(dir.file("state.plist"));
        return saved && saved->shouldRun;
    };
    configureAndStart();
    EXPECT_TRUE(shouldRun());
    launcher.exit(0, 1);
    queue.runPending();
    ASSERT_EQ(controller.state(), kFailed);
    EXPECT_TRUE(shouldRun());  // a run that failed on its own is tried again at launch
    controller.stopServer();
    EXPECT_FALSE(shouldRun());
}

TEST_F(ServerControllerTest, DeconfigureLeavesOnlyTheStateFile) {
    configureAndStart();
    // This also leaves access settings on disk, so the folder holds more than the staged files
    // when it is cleared.
    controller.setLANAccess(kLanAll, "alice");
    controller.deconfigure();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    // Comparing the whole listing also catches leftovers that no one thought to name, such as logs
    // or the hook script.
    EXPECT_EQ(names, std::vector<std::string>{"state.plist"});
    const auto saved = readSavedState(dir.file("state.plist"));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->configured);
    EXPECT_FALSE(saved->shouldRun);
    EXPECT_EQ(saved->port, 0);
    // Deconfiguring takes the port mapping away, unlike configuring again, which leaves the
    // earlier one in place.
    EXPECT_EQ(forwarding.removed, std::vector<int>{1194});
    EXPECT_EQ(delegate.last.portForward, "unknown");
    EXPECT_FALSE(controller.configured());
}

TEST(ServerControllerRestore, ResumesWhatTheStateFileSays) {
    // A file that is not a JSON object is set aside under ".corrupt" and the defaults apply: owner
    // mode with no owner. A mode out of range is milder: only that value falls back, and the owner
    // "bob" is kept. The delegate hears of a restore only when a server was configured.
    const struct {
        const char* name;
        std::string file;
        int state;
        std::size_t launches;
        int lanAccess;
        std::string owner;
        bool notified;
        bool keptAside;
    } cases[] = {
        {"should run: started before anyone connects",
         R"({"configured":true,"shouldRun":1,"port":1194,"lanAccess":2,"ownerCN":"alice"})",
         kStarting, 1, kLanAll, "alice", true, false},
        {"configured, stopped",
         R"({"configured":true,"shouldRun":0,"port":1194,"lanAccess":0,"ownerCN":""})", kStopped, 0,
         kLanNone, "", true, false},
        {"out-of-range mode", R"({"configured":false,"lanAccess":7,"ownerCN":"bob"})", kStopped, 0,
         kLanOwner, "bob", false, false},
        {"corrupt", "{\"configured\":tr", kStopped, 0, kLanOwner, "", false, true},
        {"not an object", "[1,2]", kStopped, 0, kLanOwner, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        // No configure runs here, so the binary a resumed start needs has to be put in place by
        // hand.
        t.stageBinary();
        ASSERT_FALSE(writeFileAtomically(t.dir.file("state.plist"), c.file));
        t.controller.restoreAtLaunch();
        EXPECT_EQ(t.controller.state(), c.state);
        EXPECT_EQ(t.launcher.runs.size(), c.launches);
        EXPECT_EQ(t.controller.homeNetwork().lanAccess(), c.lanAccess);
        EXPECT_EQ(t.controller.homeNetwork().ownerCN(), c.owner);
        EXPECT_EQ(!t.delegate.states.empty(), c.notified);
        EXPECT_EQ(fileExists(t.dir.file("state.plist.corrupt")), c.keptAside);
    }
}

// The HEADER line names the marker after a comma and the routing line repeats a client's name;
// neither counts, which leaves alice, bob and carol.
TEST(ClientListLines, OnlyLinesThatBeginWithTheMarkerCount) {
    const std::string answer =
        "TITLE,OpenVPN\nHEADER,CLIENT_LIST,Common Name,Real Address\n"
        "CLIENT_LIST,alice,1.2.3.4:1\nCLIENT_LIST,bob,1.2.3.5:1\n"
        "ROUTING_TABLE,10.8.0.6,alice\nCLIENT_LIST,carol,1.2.3.6:1\nEND";
    EXPECT_EQ(countClientListLines(answer), 3);
    EXPECT_EQ(countClientListLines(""), 0);
    // A last line without a newline still counts.
    EXPECT_EQ(countClientListLines("CLIENT_LIST,x"), 1);
}

}  // namespace
}  // namespace kova::daemon
