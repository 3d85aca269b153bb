// The allow-list against the OpenVPN installed on this machine: every option its
// --help lists must have a rule, so a new OpenVPN cannot bring an option the
// helper passes on without a decision.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "core/OpenVpnOptionTable.h"
#include "kova/BuildSettings.h"

extern char** environ;

namespace kova::helper {
namespace {

// Runs `openvpn --help` and returns what it printed (it prints on stdout and exits 1).
std::string openVpnHelp(const std::string& openvpn) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string path = openvpn, help = "--help";
    char* argv[] = {path.data(), help.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipeFds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return out;
}

TEST(OptionTable, EveryOptionOfTheInstalledOpenVpnIsClassified) {
    const std::string openvpn(build::kOpenVpnPath);
    if (::access(openvpn.c_str(), X_OK) != 0) GTEST_SKIP() << openvpn << " is not installed";
    const std::string help = openVpnHelp(openvpn);
    ASSERT_NE(help.find("General Options"), std::string::npos) << help.substr(0, 400);

    // Options start a line of the help text ("--name args : text").
    const std::regex option(R"(^--([a-z0-9][a-z0-9-]*[a-z0-9]))", std::regex::multiline);
    std::set<std::string> listed;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it) {
        listed.insert((*it)[1].str());
    }
    EXPECT_GT(listed.size(), 200u);
    for (const auto& name : listed) {
        EXPECT_NE(findOptionRule(name), nullptr) << "unclassified OpenVPN option: " << name;
    }
}

TEST(OptionTable, IsSortedWithoutDuplicatesAndEveryRefusalSaysWhy) {
    const auto rules = allOptionRules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(std::string(rules[i].name));
        if (i > 0) {
            EXPECT_LT(rules[i - 1].name, rules[i].name);
        }
        EXPECT_EQ(findOptionRule(rules[i].name), &rules[i]);
        EXPECT_EQ(rules[i].kind == OptionClass::Refused, !rules[i].reason.empty());
    }
    EXPECT_EQ(findOptionRule("no-such-option"), nullptr);
    EXPECT_EQ(findOptionRule(""), nullptr);
}

}  // namespace
}  // namespace kova::helper
