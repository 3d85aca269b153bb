/*
 * Tests how Linux services are installed, replaced and removed along three routes: a tool under
 * pkexec without root, systemctl as root, and directly supervised processes as root without
 * systemd. Two flags given to make() choose the route, whatever the machine is like. A scripted
 * runner answers the commands of the first two routes, while the third starts real processes and
 * looks at their sockets and pids. The unit text, capability names and real command runner are
 * then checked on their own, with systemd-analyze where it is installed.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include "core/Files.h"
#include "ipc/UnixSocket.h"
#include "platform/linux/Capabilities.h"
#include "platform/linux/ServiceBinaryCheck.h"
#include "platform/linux/ServiceReadiness.h"
#include "platform/linux/SystemdServiceInstaller.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

using namespace kova;
using namespace std::chrono_literals;

namespace {

using Commands = std::vector<std::vector<std::string>>;

// Records every command and answers with scripted exit statuses (0 when none left).
class ScriptedRunner final : public CommandRunner {
  public:
    // The outcome is settled before the hook runs, so a hook can act out a side effect of the
    // command but not change its exit status.
    CommandOutcome run(const std::vector<std::string>& argv) override {
        std::function<void(const std::vector<std::string>&)> hook;
        CommandOutcome outcome{true, 0};
        {
            // Held only while recording and choosing the outcome. The hook is copied out and
            // called unlocked, because a hook that came back into run() would hang on this
            // non-recursive mutex.
            std::lock_guard lock(mutex);
            commands.push_back(argv);
            hook = onRun;
            if (!outcomes.empty()) {
                outcome = outcomes.front();
                outcomes.pop_front();
            }
        }
        if (hook) hook(argv);
        return outcome;
    }
    // The tests touch the fields below without locking, which works because they do so before an
    // operation starts or after its result has arrived.
    std::mutex mutex;
    // Used up from the front, one for each command.
    std::deque<CommandOutcome> outcomes;
    Commands commands;
    std::function<void(const std::vector<std::string>&)> onRun;
};

// One temporary folder serves as program source, install target and unit folder. The runner cannot
// be copied because of its mutex, so installers refer to this one and must not outlive the
// fixture.
class SystemdInstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The program must be root's, in root's folders, to be installed at all.
        if (!test::runningAsRoot()) GTEST_SKIP() << "installs only what root owns; run as root";
        // An empty result means the file was written. Mode 0755 gives nobody but the owner write
        // access, which the installer insists on.
        ASSERT_FALSE(writeFileAtomically(dir.file("src"), "binary", 0755));
    }

    // The last path is the folder the unit file is written to, so the tests find it beside the
    // program and not among the system's units.
    ServiceDefinition helperDefinition() const {
        ServiceDefinition helper{"net.kova.helper", "KOVA VPN helper", dir.file("src"),
                                 dir.file("bin/net.kova.helper"), dir.path()};
        helper.groupName = "root";  // exists everywhere: no group to create
        return helper;
    }
    // The answers about root and systemd are fixed here, so the route without root can be tested
    // although the fixture itself runs as root.
    std::unique_ptr<SystemdServiceInstaller> make(bool root, bool systemd,
                                                  std::optional<ServiceDefinition> service = {}) {
        return std::make_unique<SystemdServiceInstaller>(
            SystemdInstallerOptions{{service ? *service : helperDefinition()},
                                    "/usr/libexec/kova/kova-service-install",
                                    [root] { return root; },
                                    [systemd] { return systemd; }},
            runner);
    }
    // Turns the callback into a blocking call; an empty result means success. After 20 seconds the
    // expectation fails, but get() still waits, so the promise stays alive for the callback that
    // refers to it.
    std::optional<Error> install(ServiceInstaller& installer, const std::string& label) {
        std::promise<std::optional<Error>> p;
        installer.installService(label, [&p](std::optional<Error> e) { p.set_value(e); });
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        return f.get();
    }
    // The same for removal, with the helper's label built in. A test that removes another service
    // needs a promise of its own.
    std::optional<Error> remove(ServiceInstaller& installer) {
        std::promise<std::optional<Error>> p;
        installer.removeStaleRegistration("net.kova.helper",
                                          [&p](std::optional<Error> e) { p.set_value(e); });
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        return f.get();
    }

    test::TempDir dir;
    ScriptedRunner runner;
};

}  // namespace

TEST_F(SystemdInstallerTest, WithoutRootTheToolRunsUnderPkexecAndItsExitStatusIsMapped) {
    struct Case {
        const char* name;
        CommandOutcome outcome;
        // Domain and code the installation must report, or nothing when it succeeds.
        std::optional<std::pair<std::string_view, long>> error;
        bool removalOk;
    };
    // 126 and 127 are pkexec's own statuses for a dismissed dialog and a missing authorisation;
    // other statuses come from the tool. So {true, 3} gives a registration error with code 3 but a
    // removal that passes, while {true, 126} fails both. A pkexec that did not start counts as
    // denied.
    const Case cases[] = {
        {"installed", {true, 0}, std::nullopt, true},
        {"password dialog dismissed",
         {true, 126},
         std::pair{kAuthorizationErrorDomain, kAuthorizationCancelled},
         false},
        {"not authorised",
         {true, 127},
         std::pair{kAuthorizationErrorDomain, kAuthorizationDenied},
         false},
        {"older unit in the way", {true, 3}, std::pair{kServiceRegistrationErrorDomain, 3L}, true},
        {"other failure", {true, 1}, std::pair{kServiceInstallErrorDomain, 1L}, true},
        {"no pkexec",
         {false, -1},
         std::pair{kAuthorizationErrorDomain, kAuthorizationDenied},
         false},
    };
    auto installer = make(/*root=*/false, /*systemd=*/true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner.commands.clear();
        // Two outcomes because each row runs two commands: the installation takes the first, the
        // removal the second.
        runner.outcomes = {c.outcome, c.outcome};
        auto error = install(*installer, "net.kova.helper");
        ASSERT_EQ(error.has_value(), c.error.has_value());
        if (error) {
            EXPECT_EQ(error->domain, c.error->first);
            EXPECT_EQ(error->code, c.error->second);
            EXPECT_FALSE(error->message.empty());
        }
        // Removal only fails when authorisation does; the command's result is ignored.
        EXPECT_EQ(!remove(*installer).has_value(), c.removalOk);
        // Program, verb and label are separate arguments, so no shell takes part.
        const Commands expected{
            {kPkexecPath, "/usr/libexec/kova/kova-service-install", "install", "net.kova.helper"},
            {kPkexecPath, "/usr/libexec/kova/kova-service-install", "remove", "net.kova.helper"}};
        EXPECT_EQ(runner.commands, expected);
    }
}

TEST_F(SystemdInstallerTest, UnknownLabelsAreRefusedWithoutRunningAnything) {
    auto installer = make(false, true);
    // A known label with a shell command added, so comparing only the beginning would let it
    // through. The refusal has to come before pkexec is asked.
    auto error = install(*installer, "net.kova.helper;rm -rf /");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kServiceInstallErrorDomain);
    EXPECT_TRUE(runner.commands.empty());
}

TEST_F(SystemdInstallerTest, AsRootTheUnitIsEnabledRestartedAndReadyOnceItsSocketListens) {
    auto service = helperDefinition();
    // Gives the installer a socket to look for, which the hook below opens at the moment of the
    // restart.
    service.socketPath = dir.file("helper.sock");
    auto installer = make(/*root=*/true, /*systemd=*/true, service);
    // systemd starting the service: only then does anything listen.
    ipc::FileDescriptor listening;
    // The descriptor is moved to a variable outside the hook so that the socket is still open when
    // the installer looks for its listener.
    runner.onRun = [&](const std::vector<std::string>& argv) {
        // argv[0] is the path of systemctl, so the verb is at index 1.
        if (argv.size() > 1 && argv[1] == "restart") {
            auto fd = ipc::listenUnix(service.socketPath, 0600);
            ASSERT_TRUE(fd);
            listening = std::move(fd.value());
        }
    };
    EXPECT_FALSE(install(*installer, "net.kova.helper"));
    // The hook opened the socket in this process, so the listener found is the test itself.
    EXPECT_EQ(socketListenerPid(service.socketPath), ::getpid());
    EXPECT_EQ(readFile(dir.file("bin/net.kova.helper")), "binary");
    const auto unit = readFile(dir.file("net.kova.helper.service"));
    ASSERT_TRUE(unit);
    // The line end in the search pins the whole value, so a longer path or added arguments would
    // not match.
    EXPECT_NE(unit->find("ExecStart=" + dir.file("bin/net.kova.helper") + "\n"), std::string::npos);
    // Restarted even when it runs already: "enable --now" would keep the old one.
    const Commands expected{{kSystemctlPath, "daemon-reload"},
                            {kSystemctlPath, "enable", "net.kova.helper.service"},
                            {kSystemctlPath, "restart", "net.kova.helper.service"}};
    EXPECT_EQ(runner.commands, expected);

    // The unit now exists; enabling failing again points at the old registration.
    runner.onRun = nullptr;
    runner.commands.clear();
    // Handed out in order: daemon-reload gets 0 and enable gets 1.
    runner.outcomes = {{true, 0}, {true, 1}};
    auto error = install(*installer, "net.kova.helper");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kServiceRegistrationErrorDomain);

    runner.commands.clear();
    // The failing status of the disable command is ignored, so the removal still reports success.
    runner.outcomes = {{true, 5}};
    EXPECT_FALSE(remove(*installer));
    EXPECT_EQ(runner.commands,
              (Commands{{kSystemctlPath, "disable", "--now", "net.kova.helper.service"}}));
}

TEST_F(SystemdInstallerTest, AMissingServiceGroupIsCreated) {
    auto service = helperDefinition();
    // A name no system should have. The scripted runner creates no group, so the test leaves none
    // behind.
    service.groupName = "kova-test-absent-group";
    auto installer = make(/*root=*/true, /*systemd=*/true, service);
    EXPECT_FALSE(install(*installer, "net.kova.helper"));
    ASSERT_FALSE(runner.commands.empty());
    // Being first matters: the unit names this group, so it has to be there before systemd is told
    // to start the service.
    EXPECT_EQ(runner.commands.front(),
              (std::vector<std::string>{kGroupaddPath, "--system", "kova-test-absent-group"}));
}

TEST_F(SystemdInstallerTest, ProgramsOthersCouldHaveChangedAreNotInstalled) {
    struct Case {
        const char* name;
        // Breaks one condition on a program that was acceptable until then.
        std::function<void(const std::string& program, const std::string& folder)> spoil;
    };
    // Against the good mode 0755, 0775 adds write access for the group and 0757 for everyone else.
    // The owner 4321 stands for any user but root, and the group stays 0 so that only the owner
    // differs.
    const Case cases[] = {
        {"group-writable", [](auto& p, auto&) { ::chmod(p.c_str(), 0775); }},
        {"world-writable", [](auto& p, auto&) { ::chmod(p.c_str(), 0757); }},
        {"owned by another user",
         [](auto& p, auto&) { ASSERT_EQ(::chown(p.c_str(), 4321, 0), 0); }},
        {"a link to a good program",
         [](auto& p, auto& folder) {
             // The target keeps its good owner and mode, so the refusal is due to the link alone.
             ASSERT_EQ(::rename(p.c_str(), (folder + "/real").c_str()), 0);
             ASSERT_EQ(::symlink((folder + "/real").c_str(), p.c_str()), 0);
         }},
        {"in a group-writable folder", [](auto&, auto& folder) { ::chmod(folder.c_str(), 0775); }},
        {"in a folder of another user",
         [](auto&, auto& folder) { ASSERT_EQ(::chown(folder.c_str(), 4321, 0), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each row, because some rows spoil the folder and would affect the ones
        // after it.
        const std::string folder = dir.file(c.name);
        ASSERT_TRUE(makeDirectories(folder, 0755));
        const std::string program = folder + "/net.kova.helper";
        ASSERT_FALSE(writeFileAtomically(program, "binary", 0755));
        // An empty reason means accepted. Checking this first shows that the later refusal comes
        // from the spoiling and not from the surroundings.
        EXPECT_EQ(unsafeServiceBinaryReason(program), "");
        c.spoil(program, folder);
        EXPECT_NE(unsafeServiceBinaryReason(program), "");

        auto service = helperDefinition();
        // Only the source changes. The install target stays the same, so the last check of the
        // loop can see that nothing was copied there.
        service.sourceBinary = program;
        runner.commands.clear();
        auto installer = make(/*root=*/true, /*systemd=*/true, service);
        auto error = install(*installer, "net.kova.helper");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, kServiceInstallErrorDomain);
        EXPECT_NE(error->message.find("not safe to install"), std::string::npos);
        // The program is judged before the first command, so a refusal leaves systemd untouched.
        EXPECT_TRUE(runner.commands.empty());
        EXPECT_FALSE(fileExists(dir.file("bin/net.kova.helper")));
    }
}

TEST_F(SystemdInstallerTest, WithoutSystemdAReinstallReplacesTheRunningServiceAndWaitsForIt) {
    // Installed in place: the program is its own source.
    const std::string folder = dir.file("svc");
    ASSERT_TRUE(makeDirectories(folder, 0755));
    const std::string program = folder + "/net.kova.helper";
    // A real program this time, since this route starts the service itself. The copy gets a path
    // of its own, and the mode is then set explicitly.
    std::filesystem::copy_file(KOVA_TEST_SERVICE, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ServiceDefinition service{"net.kova.helper", "KOVA VPN helper", program, program, dir.path()};
    service.groupName = "root";
    service.socketPath = folder + "/s.sock";
    service.capabilities = "CAP_NET_ADMIN";

    // A helper left running by an earlier run of the application.
    const pid_t earlier = ::fork();
    // The child becomes the service by exec and keeps its pid, so the listener can be compared
    // with the value fork() returned. Status 127 would mean that exec failed.
    if (earlier == 0) {
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // Nothing listened here before, hence no former pid to rule out. Waiting is needed because the
    // installation below has to meet a helper that is already listening.
    ASSERT_EQ(waitForNewListener(service.socketPath, std::nullopt, 10s), earlier);

    auto installer = make(/*root=*/true, /*systemd=*/false, service);
    EXPECT_FALSE(install(*installer, "net.kova.helper"));
    // A pid of 0 means that nothing is supervised under the label.
    const pid_t first = installer->supervisedPid("net.kova.helper");
    ASSERT_GT(first, 0);
    // Ready means the new process listens (it takes a moment to start up).
    EXPECT_EQ(socketListenerPid(service.socketPath), first);
    // Its socket's folder as RuntimeDirectory= makes it: the service group's, 0750.
    struct stat folderStat {};
    ASSERT_EQ(::stat(folder.c_str(), &folderStat), 0);
    // The mask includes the setuid, setgid and sticky bits, so those must be clear too. The folder
    // was made with 0755, so 0750 shows that the installer changed it.
    EXPECT_EQ(folderStat.st_mode & 07777, 0750u);
    EXPECT_EQ(folderStat.st_gid, 0u);  // the group "root" of this definition
    // Held to what its unit gives it: CAP_NET_ADMIN only, no new privileges.
    const std::string proc = readFile("/proc/" + std::to_string(first) + "/status").value_or("");
    // CAP_NET_ADMIN is capability 12, and 1 << 12 is 0x1000. Equality with that value means no
    // other capability is left, neither in use nor in the bounding set.
    for (const char* line :
         {"CapBnd:\t0000000000001000\n", "CapEff:\t0000000000001000\n", "NoNewPrivs:\t1\n"}) {
        EXPECT_NE(proc.find(line), std::string::npos) << line << " in\n" << proc;
    }
    int status = 0;
    // The earlier helper is a child of this test, so waitpid() can collect it. With WNOHANG a
    // process still running would give 0, so it must have ended by the time the installation
    // returned.
    EXPECT_EQ(::waitpid(earlier, &status, WNOHANG), earlier);  // ended and reaped here

    // Installing again must start a new process and not settle for the one that already listens.
    EXPECT_FALSE(install(*installer, "net.kova.helper"));
    const pid_t second = installer->supervisedPid("net.kova.helper");
    EXPECT_NE(second, first);
    EXPECT_EQ(socketListenerPid(service.socketPath), second);
    // Without systemd the whole exchange happens without a single command.
    EXPECT_TRUE(runner.commands.empty());

    EXPECT_FALSE(remove(*installer));
    EXPECT_EQ(installer->supervisedPid("net.kova.helper"), 0);
    // Signal 0 delivers nothing and only asks whether the process exists. One that had ended but
    // was not reaped would still count as existing.
    EXPECT_NE(::kill(second, 0), 0);  // stopped and reaped
}

TEST_F(SystemdInstallerTest, WithoutSystemdEachServiceKeepsASupervisorOfItsOwn) {
    // The helper and the daemon, each a copy of the stand-in in a folder of its own.
    std::vector<ServiceDefinition> services;
    // Separate folders keep the two sockets and the permission changes on their folders apart.
    for (const char* label : {"net.kova.helper", "net.kova.server"}) {
        const std::string folder = dir.file(label);
        ASSERT_TRUE(makeDirectories(folder, 0755));
        const std::string program = folder + "/service";
        std::filesystem::copy_file(KOVA_TEST_SERVICE, program);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        ServiceDefinition s{label, label, program, program, dir.path()};
        s.groupName = "root";
        s.socketPath = folder + "/s.sock";
        s.capabilities = "CAP_NET_ADMIN";
        services.push_back(s);
    }
    // Built directly, because make() takes a single service and this test needs both in one
    // installer.
    SystemdServiceInstaller installer(
        SystemdInstallerOptions{services, "/usr/libexec/kova/kova-service-install",
                                [] { return true; }, [] { return false; }},
        runner);
    EXPECT_FALSE(install(installer, "net.kova.helper"));
    const pid_t helper = installer.supervisedPid("net.kova.helper");
    EXPECT_FALSE(install(installer, "net.kova.server"));
    const pid_t daemon = installer.supervisedPid("net.kova.server");
    ASSERT_GT(helper, 0);
    ASSERT_GT(daemon, 0);
    // Installing the daemon left the helper running, and the other way round.
    EXPECT_EQ(installer.supervisedPid("net.kova.helper"), helper);
    // The pid alone would not show that the helper still serves, so its socket is checked too.
    EXPECT_EQ(socketListenerPid(services[0].socketPath), helper);
    EXPECT_EQ(socketListenerPid(services[1].socketPath), daemon);

    // remove() only knows the helper's label, so the daemon's removal gets its own promise.
    std::promise<std::optional<Error>> removed;
    installer.removeStaleRegistration("net.kova.server",
                                      [&](std::optional<Error> e) { removed.set_value(e); });
    EXPECT_FALSE(removed.get_future().get());
    EXPECT_EQ(installer.supervisedPid("net.kova.server"), 0);
    EXPECT_EQ(installer.supervisedPid("net.kova.helper"), helper);
    // The helper's process must outlive the removal of the daemon; 0 means that it still exists.
    EXPECT_EQ(::kill(helper, 0), 0);
}

TEST_F(SystemdInstallerTest, WithoutSystemdAnUnknownCapabilityStartsNothing) {
    ServiceDefinition service = helperDefinition();
    // One known name and one unknown: the list is refused as a whole, not started with the part
    // that could be read.
    service.capabilities = "CAP_NET_ADMIN CAP_TELEPATHY";
    auto installer = make(/*root=*/true, /*systemd=*/false, service);
    auto error = install(*installer, "net.kova.helper");
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("CAP_TELEPATHY"), std::string::npos) << error->message;
    EXPECT_EQ(installer->supervisedPid("net.kova.helper"), 0);
}

TEST(CapabilitiesTest, NamesReadAsTheKernelNumbersThem) {
    // An empty string is a valid set without members, which differs from no result for a name that
    // is unknown or in lower case. CAP_NET_ADMIN is 12 and CAP_NET_RAW 13, so together they give
    // 0x1000 | 0x2000 = 0x3000. CAP_CHECKPOINT_RESTORE is 40, beyond 32 bits, hence the 64-bit one
    // being shifted.
    const struct {
        const char* names;
        std::optional<std::uint64_t> set;
    } cases[] = {
        {"", 0},
        {"CAP_NET_ADMIN", std::uint64_t{1} << CAP_NET_ADMIN},
        {"CAP_NET_ADMIN CAP_NET_RAW",
         (std::uint64_t{1} << CAP_NET_ADMIN) | (std::uint64_t{1} << CAP_NET_RAW)},
        {"CAP_CHOWN", std::uint64_t{1} << CAP_CHOWN},
        {"CAP_SYS_PTRACE", std::uint64_t{1} << CAP_SYS_PTRACE},
        {"CAP_CHECKPOINT_RESTORE", std::uint64_t{1} << CAP_CHECKPOINT_RESTORE},
        {"cap_net_admin", std::nullopt},
        {"CAP_NET_ADMIN CAP_NOPE", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        EXPECT_EQ(capabilitySetFromNames(c.names), c.set);
    }
}

// The helper as this build installs it, through systemd's own checker.
TEST(SystemdUnitTest, HelperUnitKeepsRootToNetworkAdministration) {
    // Holds a copy, so the path can be changed below without altering the definition the build
    // installs.
    std::optional<ServiceDefinition> helper;
    for (const auto& s : installedServiceDefinitions()) {
        if (s.label == "net.kova.helper") helper = s;
    }
    ASSERT_TRUE(helper);
    // verify wants the program to exist; everything else is the helper's unit.
    helper->installedPath = "/usr/bin/true";
    const std::string unit = systemdUnitText(*helper);
    // The line ends on both sides make this the complete line, so a further capability after
    // CAP_NET_ADMIN would fail.
    EXPECT_NE(unit.find("\nCapabilityBoundingSet=CAP_NET_ADMIN\n"), std::string::npos) << unit;
    // Placed after the check of the text, which therefore also runs on machines without the tool.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs it)";
    }
    test::TempDir dir;
    const std::string path = dir.file("net.kova.helper.service");
    ASSERT_FALSE(writeFileAtomically(path, unit, 0644));
    ForkExecRunner runner;
    auto verified = runner.run({"/usr/bin/systemd-analyze", "verify", path});
    // Asked separately from the status: a tool that did not start has given no verdict on the
    // unit.
    ASSERT_TRUE(verified.started);
    EXPECT_EQ(verified.exitStatus, 0);
    // What systemd makes of it, without systemd running.
    const auto security = test::runProgram(
        {"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", path});
    ASSERT_TRUE(security.started);
    const std::string& report = security.out;
    // A tick in the report marks a restriction in force, and "~CAP_X" means that CAP_X is kept out
    // of the bounding set. The device line has no tick because access to /dev/net/tun is wanted,
    // and it must be the access listed.
    for (const char* granted :
         {"✓ NoNewPrivileges=", "✓ ProtectSystem=", "✓ CapabilityBoundingSet=~CAP_SYS_PTRACE",
          "✓ CapabilityBoundingSet=~CAP_SYS_ADMIN", "✓ CapabilityBoundingSet=~CAP_KILL",
          "✓ CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)",
          "✓ CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)",
          "Service has a device ACL with some special devices: /dev/net/tun:rw"}) {
        EXPECT_NE(report.find(granted), std::string::npos) << granted << " in\n" << report;
    }
}

// The daemon as this build installs it: network administration only, writes confined
// to its state folder, its log where the service's log goes.
TEST(SystemdUnitTest, DaemonUnitKeepsRootToNetworkAdministrationAndItsStateFolder) {
    std::optional<ServiceDefinition> daemon;
    for (const auto& s : installedServiceDefinitions()) {
        if (s.label == "net.kova.server") daemon = s;
    }
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->socketPath, "/run/kova/server.sock");
    daemon->installedPath = "/usr/bin/true";
    const std::string unit = systemdUnitText(*daemon);
    // Here the lines of the unit are the promise. The report further down shows how systemd reads
    // some of them.
    for (const char* line :
         {"ExecStart=/usr/bin/true", "Restart=always", "CapabilityBoundingSet=CAP_NET_ADMIN",
          "NoNewPrivileges=yes", "ProtectSystem=strict", "ReadWritePaths=/var/lib/kova",
          "DevicePolicy=closed", "DeviceAllow=/dev/net/tun rw", "StateDirectory=kova",
          "RuntimeDirectory=kova", "RuntimeDirectoryPreserve=yes",
          "StandardOutput=append:/var/log/kova-server.log",
          "StandardError=append:/var/log/kova-server.log"}) {
        SCOPED_TRACE(line);
        // The line end put before the unit lets its first line match as well. Whole lines are
        // compared, so "CapabilityBoundingSet=CAP_NET_ADMIN" is not found in a line that goes on
        // with " CAP_NET_RAW".
        EXPECT_NE(("\n" + unit).find("\n" + std::string(line) + "\n"), std::string::npos) << unit;
    }
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs it)";
    }
    test::TempDir dir;
    const std::string path = dir.file("net.kova.server.service");
    ASSERT_FALSE(writeFileAtomically(path, unit, 0644));
    ForkExecRunner runner;
    auto verified = runner.run({"/usr/bin/systemd-analyze", "verify", path});
    ASSERT_TRUE(verified.started);
    EXPECT_EQ(verified.exitStatus, 0);
    const auto security = test::runProgram(
        {"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", path});
    ASSERT_TRUE(security.started);
    // Unlike the helper's list, this one also checks that the capabilities for changing user and
    // group are withheld.
    for (const char* granted :
         {"✓ NoNewPrivileges=", "✓ ProtectSystem=", "✓ CapabilityBoundingSet=~CAP_SYS_PTRACE",
          "✓ CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)",
          "✓ CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)",
          "✓ CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)",
          "Service has a device ACL with some special devices: /dev/net/tun:rw"}) {
        EXPECT_NE(security.out.find(granted), std::string::npos) << granted << " in\n"
                                                                 << security.out;
    }
}

TEST(SystemdUnitTest, UnitCarriesEveryHardeningLineAndPassesSystemdAnalyze) {
    // Only label, description and the two paths are given, so the group, capabilities and
    // directories expected below come from the defaults of ServiceDefinition.
    ServiceDefinition s{"net.kova.test", "KOVA test unit", "/usr/bin/true", "/usr/bin/true"};
    const std::string unit = systemdUnitText(s);
    const char* lines[] = {
        "ExecStart=/usr/bin/true",
        "Restart=always",
        "Group=kova",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "ProtectHome=yes",
        "PrivateTmp=yes",
        "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW",
        "DevicePolicy=closed",
        "DeviceAllow=/dev/net/tun rw",
        "RuntimeDirectory=kova",
        "RuntimeDirectoryMode=0750",
        "StateDirectory=kova",
        "StateDirectoryMode=0700",
        "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6",
        "WantedBy=multi-user.target",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(("\n" + unit).find("\n" + std::string(line) + "\n"), std::string::npos) << unit;
    }

    // systemd's own checker reads unit files without systemd running.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs it)";
    }
    test::TempDir dir;
    // The file name has to end in ".service", because systemd takes the type of a unit from its
    // suffix.
    ASSERT_FALSE(writeFileAtomically(dir.file("net.kova.test.service"), unit, 0644));
    ForkExecRunner runner;
    auto verified =
        runner.run({"/usr/bin/systemd-analyze", "verify", dir.file("net.kova.test.service")});
    ASSERT_TRUE(verified.started);
    EXPECT_EQ(verified.exitStatus, 0);
}

TEST(CommandRunnerTest, ProgramsRunByAbsolutePathWithAFixedEnvironmentOnly) {
    test::TempDir dir;
    // A fake systemctl first in the caller's PATH, and variables of the caller's.
    const std::string marker = dir.file("fake-ran");
    // The fake leaves a marker file when it runs, so a lookup through PATH cannot go unnoticed.
    ASSERT_FALSE(
        writeFileAtomically(dir.file("systemctl"), "#!/bin/sh\ntouch " + marker + "\n", 0755));
    // Copied into a string, because the pointer from getenv() may not survive the setenv() that
    // follows.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ASSERT_EQ(::setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1), 0);
    ASSERT_EQ(::setenv("KOVA_CANARY", "planted", 1), 0);
    ForkExecRunner runner;
    // A bare name and a relative path are both turned down before anything starts, although the
    // first could be found in PATH and would run.
    EXPECT_FALSE(runner.run({"systemctl", "daemon-reload"}).started);
    EXPECT_FALSE(runner.run({"./systemctl"}).started);
    // The shell writes the environment it was given to a file. Its status 3 shows that an exit
    // status other than 0 is passed on and still counts as started.
    const auto env = runner.run({"/bin/sh", "-c", "env > " + dir.file("env") + "; exit 3"});
    ::setenv("PATH", savedPath.c_str(), 1);
    ::unsetenv("KOVA_CANARY");
    EXPECT_FALSE(fileExists(marker));
    EXPECT_TRUE(env.started);
    EXPECT_EQ(env.exitStatus, 3);
    const auto text = readFile(dir.file("env"));
    ASSERT_TRUE(text);
    std::istringstream lines(*text);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        // A shell may add these variables itself, so they say nothing about what the runner
        // passed.
        if (line.starts_with("PWD=") || line.starts_with("SHLVL=") || line.starts_with("_=")) {
            continue;  // the shell's own
        }
        seen.push_back(line);
    }
    // The order of an environment is not fixed, so it is sorted before comparing. An exact match
    // also proves that KOVA_CANARY and the altered PATH did not get through.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    // An absolute path with no program behind it is reported as not started, not as a program that
    // ended with an error status.
    EXPECT_FALSE(runner.run({"/nonexistent/kova-program"}).started);
}
