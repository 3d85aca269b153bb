// net.kova.server: the root daemon hosting the personal OpenVPN server. Started by
// systemd (or the installer's supervisor), never by users; its options exist for
// development and tests, which run it as root with their own folders and client list.
//   --run-dir DIR            folder of server.sock (default /run/kova)
//   --server-dir DIR         the server folder (default /var/lib/kova/server)
//   --allowed-clients FILE   root-owned list of client programs admitted besides the app
//   --version                print the name, version and build number (any user)
// Everything it logs goes to standard error, which the unit appends to
// /var/log/kova-server.log; the server process shares it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <optional>
#include <string>

#include "core/EventLoopMainQueue.h"
#include "core/Files.h"
#include "core/StopSignals.h"
#include "core/SystemLog.h"
#include "daemon/ChildServerLauncher.h"
#include "daemon/DeferredPortForwarding.h"
#include "daemon/LogindKeepAwake.h"
#include "daemon/ManagementClientCounter.h"
#include "daemon/NetlinkDefaultInterface.h"
#include "daemon/ServerDelegate.h"
#include "daemon/SystemCommands.h"
#include "daemon/UPnPPortForwarding.h"
#include "ipc/IpcServer.h"
#include "ipc/PeerPolicy.h"
#include "ipc/ServerProtocol.h"
#include "kova/BuildSettings.h"
#include "personal_server/upnp/UPnPSystemPorts.h"
#include "platform/linux/GetifaddrsNetworkInterfaces.h"

namespace {

// The server's management interface inside the server folder, which only root enters.
constexpr const char* kManagementSocketName = "management.sock";

// The mapping through the shared UPnP mapper with the machine's sockets and HTTP.
class UPnPForwardingStack final : public kova::daemon::PortForwarding {
  public:
    explicit UPnPForwardingStack(kova::SystemLog& log)
        : forwarding_(ports_.mapperPorts([&log](const std::string& line) { log.write(line); }),
                      interfaces_, log) {}
    bool open(int port, const std::optional<std::string>& extInterface) override {
        return forwarding_.open(port, extInterface);
    }
    void remove(int port) override { forwarding_.remove(port); }

  private:
    kova::upnp::UPnPSystemPorts ports_;
    kova::GetifaddrsNetworkInterfaces interfaces_;
    kova::daemon::UPnPPortForwarding forwarding_;
};

int usage() {
    std::fprintf(stderr,
                 "usage (as root): net.kova.server [--run-dir DIR] [--server-dir DIR] "
                 "[--allowed-clients FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string runDir(kova::build::kRunDir);
    std::string serverDir(kova::build::kDaemonDir);
    std::optional<std::string> allowedClients;
    if (argc == 2 && std::string(argv[1]) == "--version") {
        // Any user may ask; the reply is the one line the app compares builds by.
        std::printf("%s %s build %s\n", "net.kova.server",
                    std::string(kova::build::kAppVersion).c_str(),
                    std::string(kova::build::kBuildNumber).c_str());
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--run-dir") {
            runDir = argv[++i];
        } else if (arg == "--server-dir") {
            serverDir = argv[++i];
        } else if (arg == "--allowed-clients") {
            allowedClients = argv[++i];
        } else {
            return usage();
        }
    }
    if (::geteuid() != 0) return usage();

    // Signals are taken by one thread; every other thread starts with them blocked.
    const sigset_t signals = kova::blockStopSignals();

    kova::StderrLog log;
    const std::string prefix = kova::daemon::kServerLogPrefix;
    log.write("net.kova.server starting…");

    kova::EventLoopMainQueue queue;
    kova::daemon::ForkExecSystemCommands commands;
    kova::daemon::ChildServerLauncher launcher;
    kova::daemon::NetlinkDefaultInterface defaultInterface;
    // Made when a configure or start first maps the port: an idle daemon stays small.
    kova::daemon::DeferredPortForwarding forwarding(
        [&log] { return std::make_unique<UPnPForwardingStack>(log); });
    kova::daemon::LogindKeepAwake keepAwake(log);
    kova::daemon::ManagementClientCounter clients(kova::joinPath(serverDir, kManagementSocketName));
    kova::upnp::ThreadPauses pauses;

    // Restores hosting before anyone can connect.
    kova::daemon::KOVAServerDelegate delegate(
        {queue, commands, launcher, defaultInterface, forwarding, keepAwake, clients, pauses, log},
        serverDir, kova::build::kBuildNumber);

    kova::ipc::PeerPolicy policy = kova::ipc::PeerPolicy::standard();
    if (allowedClients) {
        for (auto& path : kova::ipc::readAllowedClientsFile(*allowedClients)) {
            policy.allowedExecutables.push_back(std::move(path));
        }
    }
    if (!kova::makeDirectories(runDir, 0755)) {
        log.write(prefix + "Cannot prepare " + runDir);
        return 1;
    }
    const std::string socketPath = kova::joinPath(runDir, kova::kServerSocketName);
    // The socket is the service group's from the moment it opens to the group.
    kova::ipc::IpcServerOptions options{socketPath, 0660, policy, prefix};
    options.socketGroup = policy.allowedGroup;
    kova::ipc::IpcServer server(options, delegate, log);
    if (auto error = server.start()) {
        log.write(prefix + "Cannot listen on " + socketPath + ": " + error->message);
        return 1;
    }
    log.write("net.kova.server listening on " + socketPath);

    kova::runUntilStopSignal(queue, signals);
    log.write(prefix + "stopping");
    server.stop();
    // The server process goes with the service (its control group, or the next start's
    // stale-process sweep); what root changed on the network is given back now. The
    // saved state keeps "shouldRun", so the next start restores hosting.
    const int state = delegate.controller().state();
    if (state == kova::daemon::kStarting || state == kova::daemon::kRunning) {
        delegate.controller().homeNetwork().natDown();
    }
    return 0;
}
