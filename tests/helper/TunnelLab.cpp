/*
 * Builds a small network out of namespaces, runs an OpenVPN server and the helper in it, and gives
 * tests a way to talk to that helper. The TunnelLab constructor links a server and a client
 * namespace and writes keys and the allowed-clients file; ready() tells whether that worked and
 * must be checked before the rest is used. startServer and startHelper then spawn the processes
 * and wait until they are usable. HelperProbe collects pushed state reports under a mutex, so a
 * test can wait for the n-th one.
 */
#include "tests/helper/TunnelLab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>

#include "core/Files.h"
#include "ipc/HelperProtocol.h"
#include "ipc/PeerPolicy.h"
#include "ipc/UnixSocket.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

// Looks every 20 ms. The last look after the loop catches a file that appeared during the final
// sleep.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fileExists(path)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return fileExists(path);
}

}  // namespace

// The handler captures this, so a probe must stay at its address while the connection lives.
// Reports are appended in the order they arrive, which is what gives the index in report() its
// meaning. A push that is another operation or cannot be decoded is not counted.
HelperProbe::HelperProbe(const std::string& socketPath) : connection_(socketPath) {
    connection_.setPushHandler([this](const std::string& operation, const Json& arguments) {
        if (operation != kOpVpnStateDidChange) return;
        auto report = decodeStateReport(arguments);
        if (!report) return;
        std::lock_guard lock(mutex_);
        reports_.push_back({report.value().state, report.value().info});
        changed_.notify_all();
    });
}

// Turns the callback-style call into a blocking one. The callback refers to locals of this
// function, so the wait has no timeout: returning before the reply would leave it with dangling
// references.
Result<Json> HelperProbe::call(const std::string& operation, Json arguments) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<Json>> result;
    connection_.call(operation, std::move(arguments), [&](Result<Json> values) {
        std::lock_guard lock(m);
        result.emplace(std::move(values));
        // Notified while the lock is held, so the waiting side cannot return and destroy cv in the
        // middle of this call.
        cv.notify_all();
    });
    // Locked only after the call was issued, so a callback that runs inside call() does not
    // deadlock. The predicate then sees the result at once.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
}

// The index counts from zero over all reports since the probe was made: report(2, 5) waits up to
// five seconds for the third. Reports are kept, so asking for one that has already arrived returns
// at once.
std::optional<StateReport> HelperProbe::report(std::size_t index, int seconds) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(seconds),
                           [&] { return reports_.size() > index; })) {
        return std::nullopt;
    }
    return reports_[index];
}

std::size_t HelperProbe::reportCount() {
    std::lock_guard lock(mutex_);
    return reports_.size();
}

// setns moves only the calling thread, so the work gets a thread of its own and the caller stays
// where it is. The result says whether the namespace was entered, not whether the work succeeded;
// when it is false, the work did not run. An exception leaving the work would end the program,
// since it runs on a plain std::thread.
bool runInNamespace(const std::string& ns, const std::function<void()>& work) {
    bool ok = false;
    std::thread inside([&] {
        NamespaceScope scope(ns);
        if (!scope.entered()) return;
        ok = true;
        work();
    });
    inside.join();
    return ok;
}

NamespaceScope::NamespaceScope(const std::string& ns) {
    // thread-self and not self: the latter shows the main thread's namespace, which can differ
    // from that of the thread running this.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

// Must run on the thread that made the scope, because setns again acts on the caller. original_
// stays open until here since it is the only way back.
NamespaceScope::~NamespaceScope() {
    if (entered_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
}

// Each step needs the one before it, so the first failure stores its reason in why_ and stops.
TunnelLab::TunnelLab() {
    serverNs = lab.addNamespace("srv");
    clientNs = lab.addNamespace("cli");
    if (serverNs.empty() || clientNs.empty()) {
        why_ = "cannot create network namespaces";
        return;
    }
    // The client's default route goes through the server's outer address, so its traffic to any
    // other network crosses the server namespace even without a tunnel.
    if (!lab.link(serverNs, std::string(kServerOuterAddress) + "/24", clientNs, "10.77.0.2/24",
                  &serverOuterLink, &clientOuterLink) ||
        !lab.run(clientNs,
                 {"/usr/sbin/ip", "route", "add", "default", "via", kServerOuterAddress})) {
        why_ = "cannot link the namespaces";
        return;
    }
    auto pki = devbackend::DevPki::create();
    if (!pki) {
        why_ = "cannot make key material: " + pki.error().message;
        return;
    }
    // Stored in the member first, because the file list below points into strings that pki_ owns.
    pki_ = std::move(pki.value());
    client_ = pki_->clientFor("tester@example.com");
    const std::pair<const char*, const std::string*> files[] = {
        {"srv/ca.crt", &pki_->caPem()},
        {"srv/server.crt", &pki_->server().certPem},
        {"srv/server.key", &pki_->server().keyPem},
        {"srv/tls-crypt.key", &pki_->tlsCryptKey()}};
    makeDirectories(dir_.file("srv"), 0700);
    for (const auto& [name, text] : files) {
        // writeFileAtomically returns an error or nothing, so a true condition here means failure.
        if (writeFileAtomically(dir_.file(name), *text, 0600)) {
            why_ = "cannot write server material";
            return;
        }
    }
    // The helper admits this test program through its command-line client list.
    char exe[PATH_MAX];
    // readlink does not add a terminating NUL; the path is therefore built from n, and n of zero
    // or less counts as failure.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0 || writeFileAtomically(dir_.file("allowed"),
                                      std::string(exe, static_cast<std::size_t>(n)) + "\n", 0644)) {
        why_ = "cannot write the allowed-clients file";
        return;
    }
    ready_ = client_.has_value();
    if (!ready_) why_ = "cannot make a client certificate";
}

// killServer also joins the deny thread. A std::thread that is still joinable when destroyed would
// terminate the program.
TunnelLab::~TunnelLab() {
    killHelper(SIGTERM);
    killServer(SIGTERM);
}

bool TunnelLab::addNetNamespace() {
    netNs = lab.addNamespace("net");
    if (netNs.empty()) return false;
    const std::string nft =
        "table ip kova_lab {\n"
        "  chain postrouting {\n"
        "    type nat hook postrouting priority srcnat; policy accept;\n"
        "    ip saddr 10.78.0.0/24 oifname \"" +
        std::string("@LINK@") +
        "\" masquerade\n"
        "  }\n"
        "}\n";
    if (!lab.link(serverNs, std::string(kServerNetAddress) + "/24", netNs,
                  std::string(kNetAddress) + "/24", &serverNetLink, &netLink)) {
        return false;
    }
    std::string rules = nft;
    // The rules need the name of the server's end of the link, which is known only after lab.link
    // has filled it in.
    rules.replace(rules.find("@LINK@"), 6, serverNetLink);
    return writeFileAtomically(dir_.file("nat.nft"), rules, 0600) == std::nullopt &&
           lab.run(serverNs, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}) &&
           lab.run(serverNs, {"/usr/sbin/nft", "-f", dir_.file("nat.nft")}) &&
           lab.run(netNs,
                   {"/usr/sbin/ip", "route", "add", "10.77.0.0/24", "via", kServerNetAddress});
}

bool TunnelLab::addIpv6() {
    // "nodad": usable at once, without the wait for duplicate address detection.
    auto address = [this](const std::string& ns, const std::string& cidr, const std::string& link) {
        return lab.run(ns, {"/usr/sbin/ip", "-6", "addr", "add", cidr, "dev", link, "nodad"});
    };
    // Needs addNetNamespace first, since two of the addresses go on that link. The chain stops at
    // the first failing command and leaves the earlier ones in effect.
    return !netNs.empty() &&
           address(serverNs, std::string(kServerOuterAddress6) + "/64", serverOuterLink) &&
           address(clientNs, std::string(kClientOuterAddress6) + "/64", clientOuterLink) &&
           address(serverNs, std::string(kServerNetAddress6) + "/64", serverNetLink) &&
           address(netNs, std::string(kNetAddress6) + "/64", netLink) &&
           lab.run(serverNs, {"/usr/sbin/sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}) &&
           lab.run(clientNs, {"/usr/sbin/ip", "-6", "route", "add", "default", "via",
                              kServerOuterAddress6}) &&
           lab.run(netNs, {"/usr/sbin/ip", "-6", "route", "add", "2001:db8:77::/64", "via",
                           kServerNetAddress6});
}

bool TunnelLab::ready(std::string& why) const {
    why = why_;
    return ready_;
}

// Starts one server and waits until it can be used. server_ and denier_ have room for one, so call
// killServer before starting another. After a false return a process may still be running, which
// killServer also ends.
bool TunnelLab::startServer(int port, const std::optional<std::string>& denyReason, bool ipv6) {
    const std::string srv = dir_.file("srv");
    std::string config =
        "dev tun\ntopology subnet\nserver 10.78.0.0 255.255.255.0\n" +
        std::string(ipv6 ? "proto udp6\nserver-ipv6 2001:db8:78::/64\n" : "proto udp4\n") +
        "port " + std::to_string(port) +
        "\n"
        "ca " +
        srv + "/ca.crt\ncert " + srv + "/server.crt\nkey " + srv +
        "/server.key\n"
        "tls-crypt " +
        srv +
        "/tls-crypt.key\ndh none\n"
        "keepalive 1 4\nverb 3\npush \"dhcp-option DNS 10.78.0.1\"\n";
    const std::string mgmt = srv + "/mgmt" + std::to_string(port) + ".sock";
    if (denyReason) {
        // With management-client-auth OpenVPN asks the management client about each connecting
        // client, which is how denyLoop gets to refuse it. auth-user-pass-optional lets clients
        // without a user name get as far as that decision.
        config += "management " + mgmt + " unix\nmanagement-client-auth\nauth-user-pass-optional\n";
    }
    const std::string configPath = srv + "/server" + std::to_string(port) + ".conf";
    if (writeFileAtomically(configPath, config, 0600)) return false;
    server_ = lab.spawn(serverNs, {"/usr/sbin/openvpn", "--config", configPath},
                        dir_.file("server" + std::to_string(port) + ".log"));
    if (server_ == 0) return false;
    if (denyReason) {
        if (!waitForFile(mgmt, 10s)) return false;
        // Started only once the management socket exists, as denyLoop connects a single time. Path
        // and reason are captured by value because the thread outlives this call.
        denier_ = std::thread([this, mgmt, reason = *denyReason] { denyLoop(mgmt, reason); });
    }
    // The server is up once its tunnel device exists.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (lab.output(serverNs, {"/usr/sbin/ip", "-o", "addr", "show"}).find("10.78.0.1") !=
            std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void TunnelLab::denyLoop(std::string socketPath, std::string reason) {
    auto fd = ipc::connectUnix(socketPath);
    if (!fd) return;
    // A second descriptor for the same socket. killServer can shut the connection down through it
    // and so wake the read below, whichever side closes first.
    denierFd_ = ::dup(fd.value().get());
    std::string input;
    char buf[2048];
    ssize_t n;
    while ((n = ::read(fd.value().get(), buf, sizeof(buf))) > 0) {
        // One read may hold several lines or part of one, so input is buffered and only complete
        // lines are taken out.
        input.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = input.find('\n')) != std::string::npos) {
            const std::string line = input.substr(0, nl);
            input.erase(0, nl + 1);
            // The prefix is 16 characters long, hence substr(16). ">CLIENT:CONNECT,0,1" with a
            // trailing CR gives cid 0 and kid 1, and the answer starts with "client-deny 0 1".
            // Other lines are consumed without a reply.
            if (line.rfind(">CLIENT:CONNECT,", 0) == 0) {
                // ">CLIENT:CONNECT,{CID},{KID}"
                std::string ids = line.substr(16);
                while (!ids.empty() && (ids.back() == '\r')) ids.pop_back();
                const auto comma = ids.find(',');
                const std::string cid = ids.substr(0, comma);
                const std::string kid = ids.substr(comma + 1);
                (void)ipc::sendAll(fd.value().get(), "client-deny " + cid + " " + kid +
                                                         " \"refused\" \"" + reason + "\"\n");
            }
        }
    }
}

// The order matters: the shutdown has to come before the join, or the thread could stay blocked in
// read. The fields are reset, so a second call, such as the one from the destructor, does nothing.
void TunnelLab::killServer(int sig) {
    if (server_) lab.stop(server_, sig);
    server_ = 0;
    if (denierFd_ >= 0) {
        ::shutdown(denierFd_, SHUT_RDWR);
        ::close(denierFd_);
        denierFd_ = -1;
    }
    if (denier_.joinable()) denier_.join();
}

// The old socket file is removed first; otherwise the wait at the end would find it and report a
// helper that is not listening yet.
bool TunnelLab::startHelper(HelperPrivileges privileges) {
    ::unlink(helperSocket().c_str());
    std::vector<std::string> argv{KOVA_HELPER_BINARY, "--run-dir", dir_.file("run"),
                                  "--allowed-clients", dir_.file("allowed")};
    if (privileges == HelperPrivileges::ServiceUnit) {
        // The unit's Group= is the service group. Where it exists (a machine with the
        // package installed) the helper runs in it and gives its socket to it; where
        // it does not, the helper gives the socket to no group, and any group that is
        // not root's shows the same.
        const std::string group =
            ipc::groupIdForName(ipc::kServiceGroupName) ? ipc::kServiceGroupName : "nogroup";
        // setpriv goes in front of the helper's command line and executes it after dropping
        // privileges. The "--" keeps it from reading the helper's own options as its own.
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--bounding-set=-all,+net_admin", "--inh-caps=-all",
                     "--no-new-privs", "--regid=" + group, "--clear-groups", "--"});
    }
    // Runs in the client namespace, so routes and devices set up for the tunnel do not touch the
    // machine's own network.
    helper_ = lab.spawn(clientNs, argv, dir_.file("helper.log"));
    return helper_ != 0 && waitForFile(helperSocket(), 20s);
}

void TunnelLab::killHelper(int sig) {
    if (helper_) lab.stop(helper_, sig);
    helper_ = 0;
}

// Returns 0 when there is no record or it does not start with a number. Parsing stops at the first
// character that is not a digit, so a newline after the pid does no harm.
pid_t TunnelLab::helperOpenVpnPid() const {
    auto record = readFile(dir_.file("run/helper/openvpn.pid"));
    if (!record) return 0;
    pid_t pid = 0;
    std::from_chars(record->data(), record->data() + record->size(), pid);
    return pid;
}

// Requires a lab that is ready: client_ and pki_ are dereferenced unchecked. The extra lines land
// at the top level, ahead of the connection block, and need no final newline.
std::string TunnelLab::profile(int port, const std::string& extraLines) const {
    return "client\ndev tun\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\nverb 3\n" +
           extraLines + "\n\n<connection>\nproto udp\nremote " + kServerOuterAddress + " " +
           std::to_string(port) + "\nresolv-retry 3\n</connection>\n\n" + "<ca>\n" + pki_->caPem() +
           "\n</ca>\n<cert>\n" + client_->certPem + "\n</cert>\n<key>\n" + client_->keyPem +
           "\n</key>\n<tls-crypt>\n" + pki_->tlsCryptKey() + "\n</tls-crypt>\n" +
           "\nsetenv PUSH_PEER_INFO\nsetenv UV_KOVA_OS_TYPE linux\n";
}

}  // namespace kova::test
