#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>

#include "app/SystemdServiceInstaller.h"
#include "core/Files.h"
#include "tests/support/TempDir.h"

using namespace kova;
using namespace std::chrono_literals;

namespace {

// Records every command and answers with scripted exit statuses (0 when none left).
class ScriptedRunner final : public CommandRunner {
  public:
    CommandOutcome run(const std::vector<std::string>& argv) override {
        std::lock_guard lock(mutex);
        commands.push_back(argv);
        if (outcomes.empty()) return {true, 0};
        auto o = outcomes.front();
        outcomes.pop_front();
        return o;
    }
    std::mutex mutex;
    std::deque<CommandOutcome> outcomes;
    std::vector<std::vector<std::string>> commands;
};

class SystemdInstallerTest : public ::testing::Test {
  protected:
    std::unique_ptr<SystemdServiceInstaller> make(bool root, bool systemd) {
        ServiceDefinition helper{"net.kova.helper", "KOVA VPN helper", dir.file("src"),
                                 dir.file("bin/net.kova.helper"), dir.path()};
        return std::make_unique<SystemdServiceInstaller>(
            SystemdInstallerOptions{{helper},
                                    "/usr/libexec/kova/kova-service-install",
                                    [root] { return root; },
                                    [systemd] { return systemd; }},
            runner);
    }
    std::optional<Error> install(ServiceInstaller& installer, const std::string& label) {
        std::promise<std::optional<Error>> p;
        installer.installService(label, [&p](std::optional<Error> e) { p.set_value(e); });
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    std::optional<Error> remove(ServiceInstaller& installer) {
        std::promise<std::optional<Error>> p;
        installer.removeStaleRegistration("net.kova.helper",
                                          [&p](std::optional<Error> e) { p.set_value(e); });
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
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
        std::optional<std::pair<std::string_view, long>> error;
        bool removalOk;
    };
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
        const std::vector<std::vector<std::string>> expected{
            {"pkexec", "/usr/libexec/kova/kova-service-install", "install", "net.kova.helper"},
            {"pkexec", "/usr/libexec/kova/kova-service-install", "remove", "net.kova.helper"}};
        EXPECT_EQ(runner.commands, expected);
    }
}

TEST_F(SystemdInstallerTest, UnknownLabelsAreRefusedWithoutRunningAnything) {
    auto installer = make(false, true);
    auto error = install(*installer, "net.kova.helper;rm -rf /");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kServiceInstallErrorDomain);
    EXPECT_TRUE(runner.commands.empty());
}

TEST_F(SystemdInstallerTest, AsRootTheUnitIsWrittenAndEnabledAndAFailureWithAnOldUnitIsAConflict) {
    ASSERT_FALSE(writeFileAtomically(dir.file("src"), "binary", 0755));
    auto installer = make(/*root=*/true, /*systemd=*/true);
    EXPECT_FALSE(install(*installer, "net.kova.helper"));
    EXPECT_EQ(readFile(dir.file("bin/net.kova.helper")), "binary");
    const auto unit = readFile(dir.file("net.kova.helper.service"));
    ASSERT_TRUE(unit);
    EXPECT_NE(unit->find("ExecStart=" + dir.file("bin/net.kova.helper") + "\n"), std::string::npos);
    EXPECT_NE(unit->find("Restart=always\n"), std::string::npos);
    EXPECT_NE(unit->find("WantedBy=multi-user.target\n"), std::string::npos);
    const std::vector<std::vector<std::string>> expected{
        {"systemctl", "daemon-reload"},
        {"systemctl", "enable", "--now", "net.kova.helper.service"}};
    EXPECT_EQ(runner.commands, expected);

    // The unit now exists; enabling failing again points at the old registration.
    runner.outcomes = {{true, 0}, {true, 1}};
    auto error = install(*installer, "net.kova.helper");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kServiceRegistrationErrorDomain);

    runner.commands.clear();
    runner.outcomes = {{true, 5}};
    EXPECT_FALSE(remove(*installer));
    EXPECT_EQ(runner.commands, (std::vector<std::vector<std::string>>{
                                   {"systemctl", "disable", "--now", "net.kova.helper.service"}}));
}

TEST_F(SystemdInstallerTest, WithoutSystemdTheServiceRunsSupervisedUntilRemoved) {
    ASSERT_FALSE(writeFileAtomically(dir.file("src"), "#!/bin/sh\nexec sleep 30\n", 0755));
    auto installer = make(/*root=*/true, /*systemd=*/false);
    EXPECT_FALSE(install(*installer, "net.kova.helper"));
    EXPECT_TRUE(runner.commands.empty());
    const pid_t pid = installer->supervisor().pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(remove(*installer));
    EXPECT_EQ(installer->supervisor().pid(), 0);
    EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
}

TEST(SystemdRealTest, ForkExecRunnerReportsExitStatusesAndMissingPrograms) {
    ForkExecRunner runner;
    auto ok = runner.run({"true"});
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitStatus, 0);
    auto failed = runner.run({"sh", "-c", "exit 3"});
    EXPECT_EQ(failed.exitStatus, 3);
    EXPECT_FALSE(runner.run({"/nonexistent/kova-program"}).started);
}

TEST(SystemdRealTest, RealSystemdAcceptsTheUnitText) {
    if (!systemdIsRunning()) GTEST_SKIP() << "systemd is not running on this machine";
    test::TempDir dir;
    ServiceDefinition s{"net.kova.test", "KOVA test unit", "/bin/true", "/bin/true", dir.path()};
    ASSERT_FALSE(writeFileAtomically(dir.file("net.kova.test.service"), systemdUnitText(s), 0644));
    ForkExecRunner runner;
    auto verified = runner.run({"systemd-analyze", "verify", dir.file("net.kova.test.service")});
    if (!verified.started) GTEST_SKIP() << "systemd-analyze is not installed";
    EXPECT_EQ(verified.exitStatus, 0);
}
