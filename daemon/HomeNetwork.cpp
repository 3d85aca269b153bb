#include "daemon/HomeNetwork.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Files.h"
#include "core/PrivateFolder.h"
#include "daemon/NatRules.h"

namespace kova::daemon {
namespace {

// The forwarding value found before hosting, kept on disk so that a daemon restarted
// after a crash still gives back what the machine had, not the 1 it set itself.
constexpr const char* kSavedForwarding = "ip_forward.saved";

bool isForwardingValue(const std::string& v) {
    return v == "0" || v == "1";
}

std::string trimmedLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

HomeNetwork::HomeNetwork(SystemCommands& commands, SystemLog& log, std::string serverDir)
    : commands_(commands), log_(log), serverDir_(std::move(serverDir)) {}

std::string HomeNetwork::path(const std::string& name) const {
    return joinPath(serverDir_, name);
}

void HomeNetwork::restore(int lanAccess, const std::string& ownerCN) {
    // A stored mode outside 0-2 would write one word and apply another rule.
    lanAccess_ = clampLanAccess(lanAccess);
    if (!ownerCN.empty()) ownerCN_ = ownerCN;
}

std::optional<std::string> HomeNetwork::natUp(const std::optional<std::string>& extInterface) {
    if (!extInterface || !isInterfaceName(*extInterface)) return std::string("no default route");
    // The table goes in before forwarding is on: without it clients would reach the
    // home network unchecked.
    const auto loaded = commands_.run({kNftPath, "-f", "-"}, nftRulesetText(*extInterface));
    if (loaded.status != 0) {
        return "packet filter: " + (loaded.output.empty()
                                        ? "nft exit status " + std::to_string(loaded.status)
                                        : loaded.output);
    }
    const auto saved = readFile(path(kSavedForwarding));
    if (!saved || !isForwardingValue(trimmedLine(*saved))) {
        // A value that cannot be read counts as off, the kernel's default.
        const auto found = commands_.run({kSysctlPath, "-n", std::string(kForwardingKey)});
        const std::string before =
            found.status == 0 && isForwardingValue(found.output) ? found.output : "0";
        (void)writeFile(kSavedForwarding, before + "\n", 0600);
    }
    (void)commands_.run({kSysctlPath, "-w", std::string(kForwardingKey) + "=1"});
    return std::nullopt;
}

void HomeNetwork::natDown() {
    (void)commands_.run(nftDeleteTableArgs());
    // Without a record this instance never switched forwarding: leave it as it is.
    const auto saved = readFile(path(kSavedForwarding));
    if (!saved || !isForwardingValue(trimmedLine(*saved))) return;
    (void)commands_.run(
        {kSysctlPath, "-w", std::string(kForwardingKey) + "=" + trimmedLine(*saved)});
    ::unlink(path(kSavedForwarding).c_str());
}

std::optional<std::string> HomeNetwork::writeFile(const char* name, std::string_view text,
                                                  mode_t mode) {
    auto folder = PrivateFolder::open(serverDir_, 0700);
    if (!folder) return folder.error().message;
    if (auto e = folder.value().writeFile(name, text, mode)) return e->message;
    return std::nullopt;
}

std::optional<std::string> HomeNetwork::writeLANAccessFiles() {
    if (auto e = writeFile("lan-access", lanAccessFileText(lanAccess_), 0644)) return e;
    return writeFile("owner-cn", ownerFileText(ownerCN_), 0644);
}

std::optional<std::string> HomeNetwork::writeLearnAddressScript() {
    if (auto e = writeFile("learn-address.sh", learnAddressScriptText(), 0755)) return e;
    auto folder = PrivateFolder::open(serverDir_, 0700);
    if (!folder) return folder.error().message;
    if (auto e = folder.value().remove("clients")) return e->message;
    if (auto e = folder.value().makeFolders("clients", 0755)) return e->message;
    return std::nullopt;
}

bool HomeNetwork::clientAllowed(const std::optional<std::string>& cn) const {
    return daemon::clientAllowed(lanAccess_, ownerCN_, cn);
}

void HomeNetwork::applyLANAccess() {
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
    const std::string clients = path("clients");
    if (DIR* dir = ::opendir(clients.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Only names the script can create: anything else never reaches nft.
            if (!isVpnClientAddress(name)) continue;
            std::optional<std::string> cn;
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                if (auto text = readFile(joinPath(clients, name))) {
                    cn = commonNameFromClientFile(*text);
                }
            }
            (clientAllowed(cn) ? allowed : denied).push_back(name);
        }
        ::closedir(dir);
    }
    (void)commands_.run({kNftPath, "-f", "-"}, nftAllowedSetText(allowed));
    // One listing and at most one batch of kills: a conntrack run per address and range
    // would hold the controller for seconds with a few hundred clients.
    if (!denied.empty()) {
        const auto listed = commands_.run(conntrackListSubnetArgs());
        const auto kills = conntrackKillBatch(listed.output, denied);
        if (!kills.empty()) (void)commands_.run(conntrackBatchArgs(), kills);
    }
    log_.write("net.kova.server: home network access " + std::string(lanAccessWord(lanAccess_)) +
               " — " + std::to_string(allowed.size()) + " allowed, " +
               std::to_string(denied.size()) + " denied");
}

void HomeNetwork::setLANAccess(int mode, const std::string& ownerCN, bool hosting) {
    lanAccess_ = clampLanAccess(mode);
    if (!ownerCN.empty()) ownerCN_ = ownerCN;
    (void)writeLANAccessFiles();
    if (hosting) applyLANAccess();
}

}  // namespace kova::daemon
