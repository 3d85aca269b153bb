/*
 * Runs the generated address script with a real shell and checks whom it lets into the home
 * network. The first tests replace nft and conntrack with recorders and compare the exact calls,
 * with names chosen to upset shell quoting. The lab tests need root and use the real tools in a
 * private network namespace, where HomeNetwork and the script work on the same nft set and
 * "clients/" folder. There the resulting kernel tables are read back instead of the calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/Files.h"
#include "core/SystemLog.h"
#include "daemon/HomeNetwork.h"
#include "daemon/LanAccess.h"
#include "daemon/NatRules.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/TempDir.h"

namespace kova::daemon {
namespace {

using Argv = std::vector<std::string>;

// Runs the tools inside one network namespace, as the daemon would run them on the host.
class NamespacedCommands final : public SystemCommands {
  public:
    explicit NamespacedCommands(std::string ns) : ns_(std::move(ns)) {}
    // Puts "ip netns exec <namespace>" before the command and leaves the input unchanged. Only the
    // network view changes, so paths in the temporary folder still work.
    CommandResult run(const Argv& argv, std::string_view input = {}) override {
        Argv full{"/usr/sbin/ip", "netns", "exec", ns_};
        full.insert(full.end(), argv.begin(), argv.end());
        return inner_.run(full, input);
    }

  private:
    std::string ns_;
    ForkExecSystemCommands inner_;
};

// The server's call: the script run from the server folder with op, address and name.
CommandResult learnAddress(SystemCommands& commands, const std::string& dir, const Argv& args) {
    // env -C changes the folder first, so the relative script name resolves there. The arguments
    // are passed as separate argv entries with no shell in between, so a name reaches the script
    // byte for byte.
    Argv argv{"/usr/bin/env", "-C", dir, "/bin/sh", "learn-address.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return commands.run(argv);
}

// The names try command substitution, quotes, separators, a newline, an option-like word and
// operators of the shell's test command. The last one would close a quoted comparison and add a
// command. If a name were ever executed, a file called CANARY could appear.
const char* const kHostileNames[] = {
    "$(touch CANARY)",
    "`touch CANARY`",
    "a'b\"c",
    "x; touch CANARY",
    "x\ntouch CANARY",
    "-n",
    "(",
    "!",
    "=",
    "x\" ] || touch CANARY || [ \"",
};

// The script with recorders in place of nft and conntrack, each appending its
// arguments as one line to "calls".
class LearnAddressScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        makeDirectories(dir.file("tools"));
        const std::string recorder =
            "#!/bin/sh\nprintf '%s' \"${0##*/}\" >> '" + dir.file("calls") +
            "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + dir.file("calls") +
            "'; done\necho >> '" + dir.file("calls") + "'\n";
        for (const char* tool : {"nft", "conntrack"}) {
            ASSERT_FALSE(
                writeFileAtomically(dir.file(std::string("tools/") + tool), recorder, 0755));
        }
        // The script text takes the tool paths as parameters, which lets the recorders stand in
        // without changing PATH.
        ASSERT_FALSE(writeFileAtomically(
            dir.file("learn-address.sh"),
            learnAddressScriptText({dir.file("tools/nft"), dir.file("tools/conntrack")}), 0755));
    }
    // Sets the two files the script decides by and removes the call log, so calls() afterwards
    // shows only the runs made under this mode.
    void setMode(const std::string& word, const std::string& owner) {
        ASSERT_FALSE(writeFileAtomically(dir.file("lan-access"), word + "\n"));
        ASSERT_FALSE(writeFileAtomically(dir.file("owner-cn"), owner + "\n"));
        ::unlink(dir.file("calls").c_str());
    }
    // A missing log reads as empty text, which here means that neither tool was run.
    std::string calls() const { return readFile(dir.file("calls")).value_or(""); }

    kova::test::TempDir dir;
    ForkExecSystemCommands commands;
};

TEST_F(LearnAddressScriptTest, HostileNamesAreStoredAndComparedLiterally) {
    for (const char* cn : kHostileNames) {
        SCOPED_TRACE(cn);
        // The owner's own (hostile) name is let in, byte for byte.
        setMode("owner", cn);
        EXPECT_EQ(learnAddress(commands, dir.path(), {"add", "10.8.0.6", cn}).status, 0);
        EXPECT_EQ(calls(), "nft add element ip kova_server kova_lan_ok { 10.8.0.6 }\n");
        // The stored name must match in full, including an embedded newline: "x\ntouch CANARY"
        // becomes two lines followed by nothing else.
        EXPECT_EQ(readFile(dir.file("clients/10.8.0.6")), std::string(cn) + "\n");
        // Anyone else's name is kept out, and the hostile name never becomes a command.
        setMode("owner", "alice");
        EXPECT_EQ(learnAddress(commands, dir.path(), {"update", "10.8.0.6", cn}).status, 0);
        // Only the start is compared because the conntrack kills follow the set removal in the
        // log.
        EXPECT_EQ(calls().rfind("nft delete element ip kova_server kova_lan_ok { 10.8.0.6 }\n", 0),
                  0u);
        EXPECT_FALSE(fileExists(dir.file("CANARY")));
        // The working folder of the test is checked as well, in case a command ran outside the
        // script's folder.
        EXPECT_FALSE(fileExists("CANARY"));
    }
}

TEST_F(LearnAddressScriptTest, DecisionsPerModeAndIgnoredAddresses) {
    // The address leaves the set before its connections are killed, so a client cannot reopen one
    // in between. Unlike the daemon's apply, the script takes no listing first and tries all six
    // ranges.
    const std::string deny =
        "nft delete element ip kova_server kova_lan_ok { 10.8.0.6 }\n"
        "conntrack -D -s 10.8.0.6 -d 10.0.0.0/8\n"
        "conntrack -D -s 10.8.0.6 -d 172.16.0.0/12\n"
        "conntrack -D -s 10.8.0.6 -d 192.168.0.0/16\n"
        "conntrack -D -s 10.8.0.6 -d 169.254.0.0/16\n"
        "conntrack -D -s 10.8.0.6 -d 100.64.0.0/10\n"
        "conntrack -D -s 10.8.0.6 -d 224.0.0.0/4\n";
    const std::string allow = "nft add element ip kova_server kova_lan_ok { 10.8.0.6 }\n";
    // An empty expected text means the script ignores the address but still exits with 0. In the
    // case without an owner name, the client's empty name equals the empty owner and must still be
    // denied.
    const struct {
        const char* name;
        const char* mode;
        const char* owner;
        Argv args;
        std::string calls;
    } cases[] = {
        {"all lets anyone in", "all", "", {"add", "10.8.0.6", "bob"}, allow},
        {"owner lets the owner in", "owner", "alice", {"add", "10.8.0.6", "alice"}, allow},
        {"owner is case-sensitive", "owner", "alice", {"add", "10.8.0.6", "Alice"}, deny},
        {"owner without a name denies the owner too", "owner", "", {"add", "10.8.0.6", ""}, deny},
        {"none denies", "none", "alice", {"update", "10.8.0.6", "alice"}, deny},
        {"delete denies whatever the mode", "all", "", {"delete", "10.8.0.6"}, deny},
        {"a routed subnet is ignored", "all", "", {"add", "10.8.0.0/24", "bob"}, ""},
        {"IPv6 is ignored", "all", "", {"add", "fd00::6", "bob"}, ""},
        {"outside the subnet is ignored", "all", "", {"add", "10.9.0.6", "bob"}, ""},
        {"nft text in the address is ignored",
         "all",
         "",
         {"add", "10.8.0.6 }; flush ruleset; {", "b"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setMode(c.mode, c.owner);
        // Status 0 is required for denials too: access is decided through the set, not through the
        // script's result.
        EXPECT_EQ(learnAddress(commands, dir.path(), c.args).status, 0);
        EXPECT_EQ(calls(), c.calls);
    }
    EXPECT_FALSE(fileExists(dir.file("clients/10.8.0.6")));  // removed by the delete
}

// As root: the real table in a namespace of this test, and the real script on it.
TEST(NftTableLab, LoadsOurTableAndRemovesOnlyIt) {
    if (!kova::test::NetnsLab::runningAsRoot()) {
        GTEST_SKIP() << "needs root: creates a network namespace and loads nftables rules";
    }
    kova::test::NetnsLab lab("dm");
    const std::string ns = lab.addNamespace("host");
    ASSERT_FALSE(ns.empty());
    kova::test::TempDir dir;
    NamespacedCommands commands(ns);
    RecordingLog log;
    HomeNetwork net(commands, log, dir.path());
    // A table of the system's that must survive us.
    ASSERT_EQ(commands.run({kNftPath, "add", "table", "ip", "systemrules"}).status, 0);
    // Starts from a known 0, so that the value restored at the end can be told from the 1 that
    // natUp writes.
    ASSERT_EQ(commands.run({kSysctlPath, "-w", "net.ipv4.ip_forward=0"}).status, 0);

    // The loopback interface exists in each network namespace, so no link has to be created.
    ASSERT_EQ(net.natUp("lo"), std::nullopt);
    EXPECT_EQ(commands.run({kSysctlPath, "-n", "net.ipv4.ip_forward"}).output, "1");
    // nft prints the table in its own layout, so fragments are looked for rather than the text
    // that was loaded.
    const std::string listed =
        commands.run({kNftPath, "list", "table", "ip", "kova_server"}).output;
    for (const char* part : {"set kova_private", "set kova_lan_ok", "oifname \"lo\"", "masquerade",
                             "@kova_lan_ok ip daddr @kova_private accept",
                             "10.8.0.0/24 ip daddr @kova_private drop"}) {
        EXPECT_NE(listed.find(part), std::string::npos) << part << "\n" << listed;
    }
    // Loading again replaces the table instead of failing or doubling it.
    ASSERT_EQ(net.natUp("lo"), std::nullopt);

    // The real script, with a hostile owner name, on the real set.
    net.setLANAccess(kLanOwner, kHostileNames[0], false);
    // The mode and owner are already on disk although hosting was false, and the script reads them
    // from there.
    net.writeLearnAddressScript();
    // Lists the set anew on each call, so each check sees the kernel's current content.
    const auto set = [&] {
        return commands.run({kNftPath, "list", "set", "ip", "kova_server", "kova_lan_ok"}).output;
    };
    EXPECT_EQ(learnAddress(commands, dir.path(), {"add", "10.8.0.6", kHostileNames[0]}).status, 0);
    // This client was never in the set, so the real nft has nothing to delete, yet the script must
    // still return 0. Its name is recorded all the same, which is why the apply below counts two
    // clients.
    EXPECT_EQ(learnAddress(commands, dir.path(), {"add", "10.8.0.10", kHostileNames[3]}).status, 0);
    EXPECT_NE(set().find("10.8.0.6"), std::string::npos) << set();
    EXPECT_EQ(set().find("10.8.0.10"), std::string::npos) << set();
    EXPECT_FALSE(fileExists(dir.file("CANARY")));

    // The daemon's own pass over "clients/" agrees with the script.
    net.setLANAccess(kLanAll, "", true);
    EXPECT_NE(set().find("10.8.0.10"), std::string::npos) << set();
    EXPECT_TRUE(log.contains("net.kova.server: home network access all — 2 allowed, 0 denied"));
    // The mode is still "all", but a client that has left loses its place in the set regardless.
    EXPECT_EQ(learnAddress(commands, dir.path(), {"delete", "10.8.0.6"}).status, 0);
    EXPECT_EQ(set().find("10.8.0.6"), std::string::npos) << set();

    net.natDown();
    const std::string tables = commands.run({kNftPath, "list", "tables"}).output;
    EXPECT_EQ(tables.find("kova_server"), std::string::npos) << tables;
    EXPECT_NE(tables.find("systemrules"), std::string::npos) << tables;
    // The second natUp found the 1 written by the first; ending at 0 shows that the earlier value
    // was kept.
    EXPECT_EQ(commands.run({kSysctlPath, "-n", "net.ipv4.ip_forward"}).output, "0");
}

}  // namespace
}  // namespace kova::daemon

namespace kova::daemon {
namespace {

// The kills of one apply, in the kernel's table: a denied client loses its connections
// into private ranges and keeps the rest; an allowed client keeps everything.
TEST(NftTableLab, ApplyDropsOnlyTheDeniedClientsPrivateConnections) {
    if (!kova::test::NetnsLab::runningAsRoot()) {
        GTEST_SKIP() << "needs root: creates a network namespace and its connection table";
    }
    kova::test::NetnsLab lab("dk");
    const std::string ns = lab.addNamespace("host");
    ASSERT_FALSE(ns.empty());
    kova::test::TempDir dir;
    NamespacedCommands commands(ns);
    RecordingLog log;
    HomeNetwork net(commands, log, dir.path());
    // Creates the table and set that the later apply flushes and refills.
    ASSERT_EQ(net.natUp("lo"), std::nullopt);
    // Must run before the client files are written, because it empties "clients/".
    net.writeLearnAddressScript();
    ASSERT_FALSE(writeFileAtomically(dir.file("clients/10.8.0.6"), "alice\n", 0644));
    ASSERT_FALSE(writeFileAtomically(dir.file("clients/10.8.0.10"), "bob\n", 0644));
    // Table entries only: nothing is sent anywhere.
    const std::pair<const char*, const char*> flows[] = {{"10.8.0.6", "10.1.2.3"},
                                                         {"10.8.0.6", "192.168.1.5"},
                                                         {"10.8.0.6", "203.0.113.5"},
                                                         {"10.8.0.10", "192.168.1.5"}};
    for (const auto& [from, to] : flows) {
        // Inserts each flow straight into the connection table with a timeout of 120 seconds, long
        // enough to outlast the checks.
        ASSERT_EQ(commands
                      .run({kConntrackPath, "-I", "-s", from, "-d", to, "-p", "udp", "--sport",
                            "40000", "--dport", "53", "-t", "120"})
                      .status,
                  0);
    }
    net.setLANAccess(kLanOwner, "bob", /*hosting=*/true);
    const std::string left = commands.run({kConntrackPath, "-L"}).output;
    EXPECT_EQ(left.find("src=10.8.0.6 dst=10.1.2.3"), std::string::npos) << left;
    EXPECT_EQ(left.find("src=10.8.0.6 dst=192.168.1.5"), std::string::npos) << left;
    EXPECT_NE(left.find("src=10.8.0.6 dst=203.0.113.5"), std::string::npos) << left;
    EXPECT_NE(left.find("src=10.8.0.10 dst=192.168.1.5"), std::string::npos) << left;
    net.natDown();
}

}  // namespace
}  // namespace kova::daemon
