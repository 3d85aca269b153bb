/*
 * Sets and reverts a device's name servers by running resolvectl and waiting for it, and picks
 * name servers and domains out of pushed options. apply() needs three commands, for servers,
 * domains and default route, each run only if the one before succeeded; revert() undoes them with
 * one. Both check for systemd-resolved first, and apply() tells its outcome through the log, as it
 * returns nothing.
 */
#include "helper/TunnelDns.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>

#include "core/LogText.h"
#include "core/OpenVpnConfigParser.h"
#include "helper/ProfileFilter.h"

extern char** environ;

namespace kova::helper {
namespace {

constexpr const char* kResolvectl = "/usr/bin/resolvectl";

bool resolvedRuns() {
    struct stat st {};
    return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 && S_ISSOCK(st.st_mode) &&
           ::access(kResolvectl, X_OK) == 0;
}

// Needs a full path as the first entry, since posix_spawn does not search PATH. No shell is
// involved, so each entry arrives as one argument. The pointers in args borrow argv's strings. The
// caller is blocked until the program ends.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait before the program has ended; without the retry its exit
    // status would be missed.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
    return out;
}

class SystemTunnelDns final : public TunnelDns {
  public:
    SystemTunnelDns(SystemLog& log, std::string prefix) : log_(log), prefix_(std::move(prefix)) {}

    void apply(const std::string& device, const std::vector<std::string>& servers,
               const std::vector<std::string>& domains, bool allNames) override {
        if (servers.empty()) return;
        if (!resolvedRuns()) {
            log("DNS left unchanged: systemd-resolved is not running (tunnel name servers: " +
                joined(servers) + ")");
            return;
        }
        std::vector<std::string> dns{kResolvectl, "dns", device};
        dns.insert(dns.end(), servers.begin(), servers.end());
        std::vector<std::string> domain{kResolvectl, "domain", device};
        // The "~" makes this a domain for choosing the device, not a search suffix; "~." matches
        // all names.
        if (allNames) domain.push_back("~.");
        domain.insert(domain.end(), domains.begin(), domains.end());
        const bool ok = run(dns) && run(domain) &&
                        run({kResolvectl, "default-route", device, allNames ? "yes" : "no"});
        log(ok ? "DNS set through systemd-resolved on " + device + ": " + joined(servers)
               : "DNS could not be set through systemd-resolved on " + device);
    }

    void revert(const std::string& device) override {
        // The result is dropped: at the helper's start there may be no tunnel device to revert.
        if (resolvedRuns()) (void)run({kResolvectl, "revert", device});
    }

  private:
    // The name servers come from the profile or the server: escaped, as they
    // could otherwise carry a line of their own.
    void log(const std::string& line) { log_.write(escapeControlCharacters(prefix_ + line)); }

    SystemLog& log_;
    std::string prefix_;
};

}  // namespace

std::unique_ptr<TunnelDns> makeSystemTunnelDns(SystemLog& log, std::string logPrefix) {
    return std::make_unique<SystemTunnelDns>(log, std::move(logPrefix));
}

void collectPushedDns(const std::vector<std::string>& pushedOptions,
                      std::vector<std::string>& servers, std::vector<std::string>& domains) {
    for (const auto& option : pushedOptions) {
        auto tokens = tokenizeConfigLine(option);
        if (!tokens || tokens.value().size() != 3 || tokens.value()[0] != "dhcp-option") continue;
        const auto& kind = tokens.value()[1];
        const auto& value = tokens.value()[2];
        // Looks through what the caller already put in the list too, so the profile's entries stay
        // in front and a pushed repeat adds nothing.
        auto add = [](std::vector<std::string>& to, const std::string& v) {
            if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
        };
        // A domain starting with a dash could be read by resolvectl as an option. "~" is not an
        // accepted character, so a pushed "~." cannot claim all names.
        if ((kind == "DNS" || kind == "DNS6") && isBareAddress(value)) {
            add(servers, value);
        } else if ((kind == "DOMAIN" || kind == "DOMAIN-SEARCH") && !value.empty() &&
                   value.front() != '-' && std::all_of(value.begin(), value.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
                   })) {
            add(domains, value);
        }
    }
}

}  // namespace kova::helper
