// Configuring the server: what lands in the server folder and with which modes, which
// executables and configurations are refused before anything changes, and links
// planted where the daemon writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/SavedState.h"
#include "daemon/ServerConfigCheck.h"
#include "tests/daemon/ControllerRig.h"

namespace kova::daemon {
namespace {

using test::kServerConf;
using test::Rig;

// lstat() reports on a link itself rather than its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits; a missing path gives 0, which matches none of
// the expected modes.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ServerConfigureTest : public ::testing::Test, protected Rig {};

TEST_F(ServerConfigureTest, StagesEveryFileWithItsModeAndContentUnchanged) {
    const auto result = configure(1194);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_TRUE(result.portForwardOpen);
    EXPECT_EQ(result.error, std::nullopt);
    // The private key and the TLS key are for their owner alone (0600), certificates and
    // configuration are readable by all (0644), and only the server binary is executable.
    const struct {
        const char* file;
        std::optional<std::string> content;
        mode_t mode;
    } expected[] = {
        {"bin/kova_linux_server", "#!/bin/sh\nexit 0\n", 0755},
        {"keys/ca.crt", "CA PEM\n", 0644},
        {"keys/server.crt", "CERT PEM\n", 0644},
        {"keys/server.key", "KEY PEM\n", 0600},
        {"keys/dh.pem", "DH PEM\n", 0644},
        {"keys/ta.key", "TA KEY\n", 0600},
        {"server.conf", kServerConf, 0644},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        EXPECT_EQ(readFile(dir.file(e.file)), e.content);
        EXPECT_EQ(modeOf(dir.file(e.file)), e.mode);
    }
    EXPECT_EQ(modeOf(dir.path()), 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("logs")));
    const auto saved = readSavedState(dir.file("state.plist"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->configured);
    EXPECT_EQ(saved->port, 1194);
    // The port is mapped while configuring, before any start.
    EXPECT_EQ(forwarding.opened, std::vector<int>{1194});
    EXPECT_EQ(delegate.last.portForward, "open");
    EXPECT_TRUE(controller.configured());

    // A key left out of a second configure keeps the earlier file.
    ServerPKI partial = test::samplePki();
    // An empty field means "not supplied", not "make the file empty". The new CA in the same
    // request shows that the fields that are given still replace their files.
    partial.dh.clear();
    partial.ca = "NEW CA\n";
    ASSERT_TRUE(
        controller.configureWithServerBinary(installedBinary(), kServerConf, partial, 1194).ok);
    EXPECT_EQ(readFile(dir.file("keys/ca.crt")), "NEW CA\n");
    EXPECT_EQ(readFile(dir.file("keys/dh.pem")), "DH PEM\n");
}

// Reconfiguring a running server stops it and leaves it stopped; a new start is up to the caller.
TEST_F(ServerConfigureTest, ConfiguringAgainStopsTheServerAndMapsTheNewPort) {
    configureAndStart();
    queue.advanceSeconds(2.5);
    ASSERT_EQ(controller.state(), kRunning);
    // From here on the mapping does not hold. Configuring still succeeds and reports the closed
    // port separately, with "manual" as the status.
    forwarding.routerKeeps = false;
    const auto result = configure(1195);
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.portForwardOpen);
    EXPECT_TRUE(launcher.runs[0]->terminated);
    EXPECT_EQ(controller.state(), kStopped);
    // The first configure and the start each map 1194; the second configure maps 1195.
    EXPECT_EQ(forwarding.opened, (std::vector<int>{1194, 1194, 1195}));
    EXPECT_TRUE(forwarding.removed.empty());  // the first port's mapping stays
    EXPECT_EQ(controller.statusInfo().portForward, "manual");
    // The terminated process reports its exit only now, after the state has already become
    // kStopped.
    launcher.exit(0, 143);
    queue.runPending();
    EXPECT_EQ(controller.state(), kStopped);  // an expected exit, not a failure
}

// Anything but the installed OpenVPN, or the installed one where others could have
// changed it, is refused; nothing in the folder or the running server changes.
TEST_F(ServerConfigureTest, RefusesEveryOtherExecutable) {
    // Each row alters a fresh rig in which the server is already starting, then names a path in a
    // new request. The expected text tells the refusals apart, so a row cannot pass because some
    // other check failed first.
    const struct {
        const char* name;
        std::function<std::string(Rig&)> arrange;  // gives the path the request names
        std::string errorHas;
    } cases[] = {
        {"a shell", [](Rig&) { return std::string("/bin/sh"); }, "/bin/sh is not the installed"},
        {"a copy elsewhere",
         [](Rig& t) {
             // writeFileAtomically() returns an error when it fails, so a false result means the
             // file was written.
             EXPECT_FALSE(writeFileAtomically(t.dir.file("copy"), "#!/bin/sh\n", 0755));
             return t.dir.file("copy");
         },
         "is not the installed OpenVPN server"},
        {"the installed one writable by others",
         [](Rig& t) {
             ::chmod(t.installedBinary().c_str(), 0757);
             // 0757 gives write access to others but not to the group; the 0775 row does the
             // reverse, so each bit is tested alone.
             return t.installedBinary();
         },
         "writable by others"},
        {"the installed one writable by its group",
         [](Rig& t) {
             ::chmod(t.installedBinary().c_str(), 0775);
             return t.installedBinary();
         },
         "writable by others"},
        {"its folder writable by others",
         [](Rig& t) {
             ::chmod(t.installDir.path().c_str(), 0777);
             // Write access to the folder is enough to swap the file, whatever the mode of the
             // file itself.
             return t.installedBinary();
         },
         "writable by others"},
        {"a link at the installed path",
         [](Rig& t) {
             EXPECT_FALSE(writeFileAtomically(t.installDir.file("real"), "#!/bin/sh\n", 0755));
             ::unlink(t.installedBinary().c_str());
             // The link leads to an ordinary executable, so it is the link itself that is refused.
             // The expected message is the system's text for ELOOP, which Linux gives when
             // O_NOFOLLOW meets a link.
             EXPECT_EQ(::symlink(t.installDir.file("real").c_str(), t.installedBinary().c_str()),
                       0);
             return t.installedBinary();
         },
         "Too many levels of symbolic links"},
        {"not executable",
         [](Rig& t) {
             ::chmod(t.installedBinary().c_str(), 0644);
             return t.installedBinary();
         },
         "not executable"},
        {"missing",
         [](Rig& t) {
             ::unlink(t.installedBinary().c_str());
             return t.installedBinary();
         },
         "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.configureAndStart();
        // A configure that goes through sends a notice for its stop. An unchanged count below
        // therefore shows that the refusal came before the stop.
        const auto notices = t.delegate.states.size();
        const std::string named = c.arrange(t);
        // The configuration text and port differ from the first ones, so a partial change would
        // show in server.conf.
        const auto result =
            t.controller.configureWithServerBinary(named, "port 1195\n", test::samplePki(), 1195);
        EXPECT_FALSE(result.ok);
        // rfind() with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(result.error.value_or("").rfind("copy server binary: ", 0), 0u) << *result.error;
        EXPECT_NE(result.error.value_or("").find(c.errorHas), std::string::npos) << *result.error;
        // The queue was never advanced, so a run left alone is still waiting for its confirmation.
        EXPECT_EQ(t.controller.state(), kStarting);  // the running server was left alone
        EXPECT_EQ(t.delegate.states.size(), notices);
        EXPECT_EQ(readFile(t.dir.file("server.conf")), kServerConf);
        EXPECT_EQ(readFile(t.staged()), "#!/bin/sh\nexit 0\n");
        ::chmod(t.installDir.path().c_str(), 0700);
    }
}

// Four kinds of refusal are covered: options that run programs or load code, options the daemon
// keeps for itself, paths outside the one folder allowed for them, and malformed or unknown
// options. A path must stay in its folder after ".." is considered, so "logs/../server.conf" fails
// although it begins with "logs/". Writing the log to "learn-address.sh" is refused because the
// server is started with that file as its hook.
TEST(ServerConfigCheck, AcceptsServerOptionsAndRefusesWhatRunsCodeOrLeavesTheFolder) {
    const struct {
        const char* line;
        const char* refusalHas;  // nullptr: accepted
    } cases[] = {
        {"up /tmp/x.sh", "\"up\" (line 2) is not accepted: it runs a program"},
        {"down ./x", "it runs a program"},
        {"client-connect ./x", "it runs a program"},
        {"auth-user-pass-verify ./x via-env", "it runs a program"},
        {"tls-verify ./x", "it runs a program"},
        {"learn-address ./x", "it runs a program"},
        {"script-security 3", "it runs a program"},
        {"plugin /usr/lib/x.so", "it loads code"},
        {"management 127.0.0.1 7505", "\"management\""},
        {"management-client-user nobody", "\"management-client-user\""},
        {"user nobody", "\"user\""},
        {"group nogroup", "\"group\""},
        {"chroot /var/empty", "\"chroot\""},
        {"cd /etc", "\"cd\""},
        {"daemon", "\"daemon\""},
        {"config other.conf", "\"config\""},
        {"log /etc/cron.d/x", "\"logs/\" folder"},
        {"log learn-address.sh", "\"logs/\" folder"},
        {"status ../state.plist 10", "\"logs/\" folder"},
        {"writepid /run/x.pid", "\"logs/\" folder"},
        {"ifconfig-pool-persist logs/../server.conf", "\"logs/\" folder"},
        {"ca /etc/ssl/private/x.pem", "\"keys/\" folder"},
        {"dh keys/../../etc/x", "\"keys/\" folder"},
        {"tls-auth keys/ta.key 2", "\"keys/\" folder"},
        {"port 11x94", "numbers only"},
        {"no-such-option", "unknown option"},
        {"push \"route 192.168.1.0 255.255.255.0\"", nullptr},
        {"status logs/status.log 10", nullptr},
        {"tls-auth keys/ta.key 0", nullptr},
        {"dh none", nullptr},
        {"<ca>\n-----BEGIN CERTIFICATE-----\n</ca>", nullptr},
        {"client-to-client", nullptr},
        {"data-ciphers AES-256-GCM:AES-128-GCM", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto refusal = serverConfigRefusal(std::string("port 1194\n") + c.line + "\n");
        if (!c.refusalHas) {
            EXPECT_EQ(refusal, std::nullopt);
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find(c.refusalHas), std::string::npos) << *refusal;
        }
    }
    // The rig's own configuration has to pass, or every test that configures with it would fail
    // for the wrong reason.
    EXPECT_EQ(serverConfigRefusal(kServerConf), std::nullopt);
}

TEST_F(ServerConfigureTest, ARefusedConfigurationChangesNothing) {
    // All three texts go to the same unconfigured controller, so anything left behind by one
    // refusal would show in the next round as well.
    for (const char* text : {"up ./x\n", "plugin x.so\n", "management 127.0.0.1 7505\n"}) {
        SCOPED_TRACE(text);
        const auto result =
            controller.configureWithServerBinary(installedBinary(), text, test::samplePki(), 1194);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error.value_or("").rfind("server configuration: option \"", 0), 0u)
            << result.error.value_or("");
        EXPECT_FALSE(controller.configured());
        EXPECT_FALSE(fileExists(dir.file("server.conf")));
        EXPECT_FALSE(fileExists(staged()));
        // Not even the stop that opens a normal configure has been announced.
        EXPECT_TRUE(delegate.states.empty());
    }
}

// A link at any name the daemon writes (or at a folder on the way) is refused: the
// write fails, the link stays, and what it points at is untouched.
TEST(ServerFolderLinks, APlantedLinkIsRefusedAndItsTargetUntouched) {
    // Rows with atStart name files that the daemon writes at each launch; the others are written
    // while configuring. Folder rows plant the link one level up, where every file below it would
    // be redirected.
    const struct {
        const char* name;
        bool isFolder;
        bool atStart;  // written when the server launches rather than at configure
        const char* errorHas;
    } cases[] = {
        {"bin/kova_linux_server", false, false, "copy server binary: bin/kova_linux_server"},
        {"keys/ca.crt", false, false, "write keys/ca.crt"},
        {"keys/server.key", false, false, "write keys/server.key"},
        {"keys/ta.key", false, false, "write keys/ta.key"},
        {"server.conf", false, false, "write server.conf"},
        {"bin", true, false, "copy server binary: bin"},
        {"keys", true, false, "write keys: not a folder"},
        {"lan-access", false, true, "launch: lan-access"},
        {"owner-cn", false, true, "launch: owner-cn"},
        {"learn-address.sh", false, true, "launch: learn-address.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        kova::test::TempDir outside;
        const std::string target = outside.file("target");
        if (c.isFolder) {
            ASSERT_TRUE(makeDirectories(target));
        } else {
            ASSERT_FALSE(writeFileAtomically(target, "precious\n", 0644));
        }
        // A start needs a configured server, so for these rows the link is planted after a good
        // configure.
        if (c.atStart) {
            ASSERT_TRUE(t.configure().ok);
        }
        const std::string planted = t.dir.file(c.name);
        // Nothing has been configured yet in the "bin/" and "keys/" rows, so the parent folder has
        // to be made before the link can be placed in it.
        if (std::string(c.name).find('/') != std::string::npos) {
            makeDirectories(planted.substr(0, planted.rfind('/')), 0700);
        }
        // symlink() fails if the name exists. remove_all() clears a file or folder left there by
        // the setup.
        std::filesystem::remove_all(planted);
        ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);

        std::string error;
        if (c.atStart) {
            error = t.controller.startServer().value_or("");
            EXPECT_EQ(t.controller.state(), kFailed);
            // The refusal comes before the process is launched, so no server runs with a hook or
            // access file that could not be written.
            EXPECT_TRUE(t.launcher.runs.empty());
        } else {
            const auto result = t.configure();
            EXPECT_FALSE(result.ok);
            error = result.error.value_or("");
        }
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        // An atomic write that renamed over the name would leave the target intact but silently
        // replace the link; this catches that case.
        EXPECT_TRUE(std::filesystem::is_symlink(planted));
        if (c.isFolder) {
            // For a folder link the harm would be new files inside the target, so it must have
            // stayed empty.
            EXPECT_TRUE(std::filesystem::is_empty(target));
        } else {
            EXPECT_EQ(readFile(target), "precious\n");
        }
    }
}

TEST(ServerFolderLinks, TheServerFolderItselfMustNotBeALink) {
    Rig t;
    kova::test::TempDir outside;
    // The rig has already made its folder, which must go before a link can take its path.
    std::filesystem::remove_all(t.dir.path());
    ASSERT_EQ(::symlink(outside.path().c_str(), t.dir.path().c_str()), 0);
    const auto result = t.configure();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.value_or("").find("not a folder (or a link)"), std::string::npos);
    // Neither the subfolders nor any staged file may have been created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    ::unlink(t.dir.path().c_str());
}

}  // namespace
}  // namespace kova::daemon
