/*
 * Checks which commands HomeNetwork issues, in what order and with what input, and which files it
 * leaves in the server folder. Commands go to a recorder with prepared answers, while the folder
 * is real, so state can be carried from one instance to the next. The cases cover bringing NAT up
 * and down, applying the home network access mode to the clients listed in "clients/", and writing
 * the address script.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/Files.h"
#include "core/SystemLog.h"
#include "daemon/HomeNetwork.h"
#include "daemon/NatRules.h"
#include "tests/daemon/FakeSystemCommands.h"
#include "tests/support/TempDir.h"

namespace kova::daemon {
namespace {

using test::FakeSystemCommands;
using Argv = std::vector<std::string>;

// Tests answer this exact command line to choose the forwarding value that natUp finds; -n prints
// the value without its name.
const Argv kReadForwarding{kSysctlPath, "-n", "net.ipv4.ip_forward"};

class HomeNetworkTest : public ::testing::Test {
  protected:
    // Registers a client in the form the server's script leaves behind: the file name is the
    // address and the content is the name with a newline.
    void addClient(const std::string& address, const std::string& cn) {
        makeDirectories(dir.file("clients"));
        ASSERT_FALSE(writeFileAtomically(dir.file("clients/" + address), cn + "\n"));
    }
    std::vector<Argv> commandLines() const {
        std::vector<Argv> lines;
        for (const auto& c : commands.calls) lines.push_back(c.argv);
        return lines;
    }

    kova::test::TempDir dir;
    FakeSystemCommands commands;
    RecordingLog log;
    // Declared last because it is built from the three members above and goes on using `commands`
    // and `log`.
    HomeNetwork net{commands, log, dir.path()};
};

TEST_F(HomeNetworkTest, NatUpLoadsTheTableBeforeForwardingAndNatDownGivesBackWhatItFound) {
    // Both starting values are tried, since a natDown that simply wrote 0 would pass with "0"
    // alone.
    for (const std::string before : {"0", "1"}) {
        SCOPED_TRACE("forwarding was " + before);
        // Assigning to the same object clears its calls and answers, and `net` sees the fresh
        // state because it refers to this object.
        commands = FakeSystemCommands{};
        commands.answer(kReadForwarding, {0, before});
        EXPECT_EQ(net.natUp("eth0"), std::nullopt);
        net.natDown();
        // The old value must be read before 1 is written, or natDown would restore the daemon's
        // own setting. The rules go in before forwarding is switched on, so nothing is forwarded
        // without them.
        EXPECT_EQ(commandLines(),
                  (std::vector<Argv>{{kNftPath, "-f", "-"},
                                     kReadForwarding,
                                     {kSysctlPath, "-w", "net.ipv4.ip_forward=1"},
                                     {kNftPath, "delete", "table", "ip", "kova_server"},
                                     {kSysctlPath, "-w", "net.ipv4.ip_forward=" + before}}));
        EXPECT_EQ(commands.calls[0].input, nftRulesetText("eth0"));
    }
}

TEST_F(HomeNetworkTest, ForwardingFoundBeforeACrashSurvivesTheRestart) {
    commands.answer(kReadForwarding, {0, "0"});
    ASSERT_EQ(net.natUp("eth0"), std::nullopt);
    // A new daemon instance finds forwarding on (set by the first) and must not take
    // that as the machine's own value.
    FakeSystemCommands later;
    later.answer(kReadForwarding, {0, "1"});
    // The two instances share only the folder and the log, so the value 0 can reach the second one
    // only through a file.
    HomeNetwork restarted{later, log, dir.path()};
    ASSERT_EQ(restarted.natUp("eth0"), std::nullopt);
    restarted.natDown();
    EXPECT_EQ(later.calls.back().argv, (Argv{kSysctlPath, "-w", "net.ipv4.ip_forward=0"}));
}

TEST_F(HomeNetworkTest, NatUpFailuresLeaveForwardingAlone) {
    // The quote in the second name would end the quoted interface name in the ruleset and let the
    // rest in as rule text, so it is treated like a missing route. For nft failures the message
    // carries nft's output, or the exit status if there is none, as with 127.
    const struct {
        const char* name;
        std::optional<std::string> ext;
        CommandResult nft;
        std::string error;
    } cases[] = {
        {"no default route", std::nullopt, {0, ""}, "no default route"},
        {"name unfit for the ruleset", "eth0\" accept", {0, ""}, "no default route"},
        {"table refused", "eth0", {1, "Error: syntax error"}, "packet filter: Error: syntax error"},
        {"nft missing", "eth0", {127, ""}, "packet filter: nft exit status 127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands = FakeSystemCommands{};
        // The one-word prefix matches every nft call, including a table delete from natDown.
        commands.answer({kNftPath}, c.nft);
        EXPECT_EQ(net.natUp(c.ext), c.error);
        // Taking down what never came up must not switch forwarding off either.
        net.natDown();
        // Not even the read of the old value may happen, as natUp has to give up before it touches
        // sysctl.
        EXPECT_TRUE(commands.callsOf(kSysctlPath).empty());
    }
}

TEST_F(HomeNetworkTest, ApplyRefillsTheSetOnceAndKillsEveryDeniedClientsStates) {
    addClient("10.8.0.6", "alice");
    addClient("10.8.0.10", "bob");
    addClient("not-an-address", "alice");
    net.setLANAccess(kLanAll, "alice", /*hosting=*/true);
    EXPECT_TRUE(commands.callsOf(kConntrackPath).empty());
    ASSERT_EQ(commands.callsOf(kNftPath).size(), 1u);
    const std::string input = commands.callsOf(kNftPath)[0].input;
    // Flush and refill travel in one nft input, which nft applies as a single transaction, so
    // packets never meet a half-filled set.
    EXPECT_NE(input.find("flush set ip kova_server kova_lan_ok\nadd element"), std::string::npos);
    EXPECT_NE(input.find("10.8.0.6"), std::string::npos);
    EXPECT_NE(input.find("10.8.0.10"), std::string::npos);
    EXPECT_EQ(input.find("not-an-address"), std::string::npos);
    // The third file is left out of the counts because its name is no address, although it holds
    // the name "alice".
    EXPECT_TRUE(log.contains("net.kova.server: home network access all — 2 allowed, 0 denied"));

    // "all" to "none" with two clients: flush, nothing added, and the connections each
    // holds into private ranges killed in one run.
    const std::string listing =
        "udp      17 29 src=10.8.0.6 dst=192.168.1.5 sport=5000 dport=53 [UNREPLIED] "
        "src=192.168.1.5 dst=10.8.0.6 sport=53 dport=5000 mark=0 use=1\n"
        "tcp      6 431999 ESTABLISHED src=10.8.0.6 dst=203.0.113.9 sport=40000 dport=443 "
        "src=203.0.113.9 dst=192.0.2.1 sport=443 dport=40000 [ASSURED] mark=0 use=1\n"
        "tcp      6 431999 ESTABLISHED src=10.8.0.10 dst=10.1.2.3 sport=40001 dport=22 "
        "src=10.1.2.3 dst=10.8.0.10 sport=22 dport=40001 [ASSURED] mark=0 use=1\n"
        "icmp     1 29 src=10.8.0.10 dst=172.16.5.5 type=8 code=0 id=7 src=172.16.5.5 "
        "dst=10.8.0.10 type=0 code=0 id=7 mark=0 use=1\n"
        "conntrack v1.4.7 (conntrack-tools): 4 flow entries have been shown.";
    commands = FakeSystemCommands{};
    // Only the listing is answered from the table; the later -R run gets the default status 0.
    commands.answer({kConntrackPath, "-L"}, {0, listing});
    net.setLANAccess(kLanNone, "", true);
    ASSERT_EQ(commands.callsOf(kNftPath).size(), 1u);
    EXPECT_EQ(commands.callsOf(kNftPath)[0].input, "flush set ip kova_server kova_lan_ok\n");
    const auto runs = commands.callsOf(kConntrackPath);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv, (Argv{kConntrackPath, "-L", "-s", "10.8.0.0/24"}));
    EXPECT_EQ(runs[1].argv, (Argv{kConntrackPath, "-R", "-"}));
    const std::string six = "-D -s 10.8.0.6 -d 192.168.0.0/16\n";
    const std::string ten = "-D -s 10.8.0.10 -d 10.0.0.0/8\n-D -s 10.8.0.10 -d 172.16.0.0/12\n";
    // Listing order of "clients/" decides which client comes first.
    EXPECT_TRUE(runs[1].input == six + ten || runs[1].input == ten + six) << runs[1].input;
    EXPECT_TRUE(log.contains("net.kova.server: home network access none — 0 allowed, 2 denied"));

    // "owner": only the owner's address goes in; only the other's connections go.
    commands = FakeSystemCommands{};
    commands.answer({kConntrackPath, "-L"}, {0, listing});
    net.setLANAccess(kLanOwner, "bob", true);
    EXPECT_EQ(commands.callsOf(kNftPath)[0].input,
              "flush set ip kova_server kova_lan_ok\n"
              "add element ip kova_server kova_lan_ok { 10.8.0.10 }\n");
    ASSERT_EQ(commands.callsOf(kConntrackPath).size(), 2u);
    EXPECT_EQ(commands.callsOf(kConntrackPath)[1].input, six);

    // Denied clients without such connections: listed, nothing killed.
    commands = FakeSystemCommands{};
    net.setLANAccess(kLanNone, "", true);
    // The recorder's default answer is an empty listing, so there is no batch to run after it.
    ASSERT_EQ(commands.callsOf(kConntrackPath).size(), 1u);
    // Nobody denied: conntrack is not run at all.
    commands = FakeSystemCommands{};
    net.setLANAccess(kLanAll, "", true);
    EXPECT_TRUE(commands.callsOf(kConntrackPath).empty());
}

TEST_F(HomeNetworkTest, ModeChangesKeepRangeAndOwnerAndApplyOnlyWhileHosting) {
    net.setLANAccess(kLanAll, "alice", false);
    // An unknown mode falls back to owner rather than keeping the "all" set just before, and an
    // empty name leaves the stored owner in place.
    net.setLANAccess(7, "", false);
    EXPECT_EQ(net.lanAccess(), kLanOwner);
    EXPECT_EQ(net.ownerCN(), "alice");
    // The mode is stored as a word with a newline, the form the address script reads. Both files
    // are written even when not hosting; only the commands wait for it.
    EXPECT_EQ(readFile(dir.file("lan-access")), "owner\n");
    EXPECT_EQ(readFile(dir.file("owner-cn")), "alice\n");
    EXPECT_TRUE(commands.calls.empty());
    net.restore(9, "");
    EXPECT_EQ(net.lanAccess(), kLanOwner);
    EXPECT_EQ(net.ownerCN(), "alice");
}

TEST_F(HomeNetworkTest, ScriptIsExecutableAndClientsStartEmpty) {
    addClient("10.8.0.6", "alice");
    // Writing the script also empties "clients/", since a leftover entry would be counted as a
    // client at the next apply.
    net.writeLearnAddressScript();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("learn-address.sh").c_str(), &st), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fileExists(dir.file("clients")));
    EXPECT_FALSE(fileExists(dir.file("clients/10.8.0.6")));
}

}  // namespace
}  // namespace kova::daemon
