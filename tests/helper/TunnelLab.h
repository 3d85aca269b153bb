// A real tunnel test bench (root only): a server namespace running Debian's
// OpenVPN as the server with the development backend's CA, server certificate
// and tls-crypt key, a client namespace whose default route leads through the
// server namespace, and net.kova.helper running in the client namespace.
#pragma once

#include <sys/types.h>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "ipc/IpcConnection.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/TempDir.h"
#include "tools/kova-devbackend/DevPki.h"

namespace kova::test {

inline constexpr const char* kServerOuterAddress = "10.77.0.1";
inline constexpr const char* kServerTunnelAddress = "10.78.0.1";
// The "net" namespace: the far side of the server, where the backend lives.
// Public-looking addresses on purpose (the application skips exit checks for
// private ones); they exist only inside these namespaces.
inline constexpr const char* kNetAddress = "198.51.100.10";
inline constexpr const char* kServerNetAddress = "198.51.100.1";
// IPv6 beside the IPv4 addresses above, once addIpv6() ran (documentation prefixes).
inline constexpr const char* kServerOuterAddress6 = "2001:db8:77::1";
inline constexpr const char* kClientOuterAddress6 = "2001:db8:77::2";
inline constexpr const char* kNetAddress6 = "2001:db8:51::10";
inline constexpr const char* kServerNetAddress6 = "2001:db8:51::1";

// Runs `work` on a thread inside the network namespace `ns`; threads it starts
// stay there. False when the namespace could not be entered.
bool runInNamespace(const std::string& ns, const std::function<void()>& work);

// Moves the calling thread into `ns` for the scope's lifetime.
class NamespaceScope {
  public:
    explicit NamespaceScope(const std::string& ns);
    ~NamespaceScope();
    bool entered() const { return entered_; }

  private:
    int original_ = -1;
    bool entered_ = false;
};

// One state report pushed by the helper.
struct StateReport {
    int code = -1;
    Json info;
};

// A connected client of the helper that records the pushed state reports.
class HelperProbe {
  public:
    explicit HelperProbe(const std::string& socketPath);
    Result<Json> call(const std::string& operation, Json arguments = Json::object());
    // Waits for the report number `index` (0-based) for up to `seconds`.
    std::optional<StateReport> report(std::size_t index, int seconds);
    std::size_t reportCount();

  private:
    ipc::IpcConnection connection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StateReport> reports_;
};

class TunnelLab {
  public:
    TunnelLab();
    ~TunnelLab();
    // False (with `why`) when the bench could not be built.
    bool ready(std::string& why) const;

    // Adds the "net" namespace behind the server namespace, which forwards to it
    // and masquerades tunnel traffic as kServerNetAddress; the client reaches it
    // directly (not masqueraded) through its default route.
    bool addNetNamespace();
    // Gives the client, server and net namespaces IPv6 as well: the client's default
    // IPv6 route leads through the server, which forwards to the net namespace
    // (after addNetNamespace()).
    bool addIpv6();
    // Where the server reads its CA, certificate, key and tls-crypt key.
    std::string serverMaterialDir() const { return dir_.file("srv"); }
    // Starts an OpenVPN server in the server namespace on `port`. With
    // `denyReason`, the server's management channel refuses every client with it.
    // With `ipv6`, it also listens on IPv6 and gives the tunnel IPv6 addresses.
    bool startServer(int port, const std::optional<std::string>& denyReason = std::nullopt,
                     bool ipv6 = false);
    void killServer(int sig);
    // What root keeps under the service's unit: the capability bounding set
    // (CAP_NET_ADMIN only), no new privileges and a group of its own, as
    // systemd applies them.
    enum class HelperPrivileges { Full, ServiceUnit };
    // Starts the helper in the client namespace; false when its socket did not appear.
    bool startHelper(HelperPrivileges privileges = HelperPrivileges::Full);
    pid_t helperPid() const { return helper_; }
    void killHelper(int sig);

    // A client profile as the application assembles it, for this bench's server.
    std::string profile(int port, const std::string& extraLines = {}) const;

    std::string helperSocket() const { return dir_.file("run/helper.sock"); }
    // The OpenVPN the helper runs now (from its record), 0 when none.
    pid_t helperOpenVpnPid() const;
    std::string file(const std::string& name) const { return dir_.file(name); }

    NetnsLab lab{"t"};
    std::string serverNs, clientNs, netNs;
    std::string serverNetLink;    // the server's end of the veth to the net namespace
    std::string netLink;          // the net namespace's end of it
    std::string serverOuterLink;  // the server's end of the veth to the client
    std::string clientOuterLink;  // the client's end of the veth to the server

  private:
    void denyLoop(std::string socketPath, std::string reason);

    TempDir dir_;
    std::unique_ptr<devbackend::DevPki> pki_;
    std::optional<devbackend::CertAndKey> client_;
    bool ready_ = false;
    std::string why_;
    pid_t server_ = 0;
    pid_t helper_ = 0;
    std::thread denier_;
    int denierFd_ = -1;
};

}  // namespace kova::test
