// net.kova.helper: the root VPN helper service. Started by systemd (or the
// installer's supervisor), never by users; its options exist for development
// and tests, which run it as root with their own folders and client list.
//   --run-dir DIR            folder of helper.sock and the private folder (default /run/kova)
//   --allowed-clients FILE   root-owned list of client programs admitted besides the app
//   --openvpn PATH           the OpenVPN executable (default from the build settings)
//   --version                print the name, version and build number (any user)
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/EventLoopMainQueue.h"
#include "core/Files.h"
#include "core/StopSignals.h"
#include "core/SystemLog.h"
#include "helper/VpnHelperService.h"
#include "ipc/HelperProtocol.h"
#include "ipc/IpcServer.h"
#include "ipc/PeerPolicy.h"
#include "kova/BuildSettings.h"

namespace {

// A root-owned folder only root can enter; refuses anything planted in its place.
bool ensurePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage (as root): net.kova.helper [--run-dir DIR] [--allowed-clients FILE] "
                 "[--openvpn PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string runDir(kova::build::kRunDir);
    std::string openVpn(kova::build::kOpenVpnPath);
    std::optional<std::string> allowedClients;
    if (argc == 2 && std::string(argv[1]) == "--version") {
        // Any user may ask; the reply is the one line the app compares builds by.
        std::printf("%s %s build %s\n", "net.kova.helper",
                    std::string(kova::build::kAppVersion).c_str(),
                    std::string(kova::build::kBuildNumber).c_str());
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--run-dir") {
            runDir = argv[++i];
        } else if (arg == "--allowed-clients") {
            allowedClients = argv[++i];
        } else if (arg == "--openvpn") {
            openVpn = argv[++i];
        } else {
            return usage();
        }
    }
    if (::geteuid() != 0) return usage();

    // Signals are taken by one thread; every other thread starts with them blocked.
    const sigset_t signals = kova::blockStopSignals();

    auto log = kova::makeSystemLog("net.kova.helper");
    const std::string prefix = kova::helper::kHelperLogPrefix;
    const std::string privateDir = kova::joinPath(runDir, "helper");
    if (!kova::makeDirectories(runDir, 0755) || !ensurePrivateFolder(privateDir)) {
        log->write(prefix + "Cannot prepare " + privateDir);
        return 1;
    }

    kova::ipc::PeerPolicy policy = kova::ipc::PeerPolicy::standard();
    if (allowedClients) {
        for (auto& path : kova::ipc::readAllowedClientsFile(*allowedClients)) {
            policy.allowedExecutables.push_back(std::move(path));
        }
    }

    kova::EventLoopMainQueue queue;
    auto dns = kova::helper::makeSystemTunnelDns(*log, prefix);
    kova::helper::VpnHelperService service(queue, *log, *dns, {openVpn, privateDir});
    service.cleanUpAtStart();

    const std::string socketPath = kova::joinPath(runDir, kova::kHelperSocketName);
    // The socket is the service group's from the moment it opens to the group.
    kova::ipc::IpcServerOptions options{socketPath, 0660, policy, prefix};
    options.socketGroup = policy.allowedGroup;
    kova::ipc::IpcServer server(options, service, *log);
    if (auto error = server.start()) {
        log->write(prefix + "Cannot listen on " + socketPath + ": " + error->message);
        return 1;
    }
    log->write(prefix + "Listening on " + socketPath + " (build " +
               std::string(kova::build::kBuildNumber) + ")");

    kova::runUntilStopSignal(queue, signals);
    log->write(prefix + "Stopping");
    server.stop();
    service.shutdown();
    return 0;
}
