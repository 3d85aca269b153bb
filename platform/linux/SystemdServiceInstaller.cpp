#include "platform/linux/SystemdServiceInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Files.h"
#include "core/Localization.h"
#include "ipc/PeerPolicy.h"
#include "platform/linux/Capabilities.h"
#include "platform/linux/ServiceBinaryCheck.h"
#include "platform/linux/ServiceReadiness.h"

namespace kova {

namespace {

Error installError(const std::string& message) {
    return Error{std::string(kServiceInstallErrorDomain), kInstallerExitFailed, message};
}

std::string unitName(const ServiceDefinition& s) {
    return s.label + ".service";
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// pkexec's own exit statuses, then the installer tool's.
std::optional<Error> mapPrivilegedOutcome(const CommandOutcome& outcome) {
    if (!outcome.started) {
        return Error{std::string(kAuthorizationErrorDomain), kAuthorizationDenied,
                     L("The administrator authorisation service is not available.")};
    }
    switch (outcome.exitStatus) {
        case kInstallerExitOk:
            return std::nullopt;
        case kAuthorizationCancelled:
            return Error{std::string(kAuthorizationErrorDomain), kAuthorizationCancelled,
                         L("The administrator password request was dismissed.")};
        case kAuthorizationDenied:
            return Error{std::string(kAuthorizationErrorDomain), kAuthorizationDenied,
                         L("Not authorised to install the VPN service.")};
        case kInstallerExitConflict:
            return Error{std::string(kServiceRegistrationErrorDomain), kInstallerExitConflict,
                         L("An older registration of the service is in the way.")};
        default:
            return installError(L("The service could not be installed."));
    }
}

}  // namespace

std::string systemdUnitText(const ServiceDefinition& s) {
    return "[Unit]\n"
           "Description=" +
           s.description +
           "\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           s.installedPath +
           "\n"
           "Restart=always\n"
           "Group=" +
           s.groupName +
           "\n"
           // Least privilege: nothing gained through exec, the system read-only
           // but for the service's own folders, only the tunnel device, only the
           // socket families a VPN needs.
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "CapabilityBoundingSet=" +
           s.capabilities +
           "\n"
           // Closed: only the pseudo devices and the tunnel device are reachable.
           "DevicePolicy=closed\n"
           "DeviceAllow=/dev/net/tun rw\n"
           "RuntimeDirectory=kova\n"
           "RuntimeDirectoryMode=0750\n"
           // The helper and the daemon share the folder; one stopping must not
           // take the other's socket with it.
           "RuntimeDirectoryPreserve=yes\n"
           "StateDirectory=kova\n"
           "StateDirectoryMode=0700\n"
           "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n" +
           (s.readWritePaths.empty() ? "" : "ReadWritePaths=" + s.readWritePaths + "\n") +
           // systemd opens the log before the file system is made read-only.
           (s.logFile.empty() ? ""
                              : "StandardOutput=append:" + s.logFile +
                                    "\n"
                                    "StandardError=append:" +
                                    s.logFile + "\n") +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

namespace {

// What RuntimeDirectory= (mode 0750) and Group= give the service under systemd:
// the folder of its socket is root's and the service group's, closed to others,
// so the group's members reach the socket and nobody else does.
std::optional<Error> prepareRuntimeFolder(const std::string& folder, gid_t group) {
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        return installError(L("Cannot prepare the service's folder: ") + folder);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return installError(L("Cannot prepare the service's folder: ") + folder);
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                    ::fchown(fd, static_cast<uid_t>(-1), group) == 0 && ::fchmod(fd, 0750) == 0;
    ::close(fd);
    if (!ok) return installError(L("Cannot prepare the service's folder: ") + folder);
    return std::nullopt;
}

}  // namespace

bool systemdIsRunning() {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Error> RootServiceSetup::install(const ServiceDefinition& s) {
    if (auto why = unsafeServiceBinaryReason(s.sourceBinary, binaryOwner_); !why.empty()) {
        return installError(L("The service program is not safe to install: ") + why);
    }
    if (s.sourceBinary != s.installedPath) {
        auto binary = readFile(s.sourceBinary);
        if (!binary) return installError(L("The service program is missing: ") + s.sourceBinary);
        if (!makeDirectories(parentOf(s.installedPath), 0755)) {
            return installError(L("Cannot create the folder of ") + s.installedPath);
        }
        if (auto e = writeFileAtomically(s.installedPath, *binary, 0755)) return e;
    }
    if (auto e = ensureGroup(s.groupName)) return e;
    if (!systemdRunning_()) return startSupervised(s);

    const std::string unitPath = joinPath(s.unitDirectory, unitName(s));
    const bool hadUnit = fileExists(unitPath);
    if (auto e = writeFileAtomically(unitPath, systemdUnitText(s), 0644)) return e;
    (void)runner_.run({kSystemctlPath, "daemon-reload"});
    const auto enabled = runner_.run({kSystemctlPath, "enable", unitName(s)});
    if (!enabled.started || enabled.exitStatus != 0) {
        if (hadUnit) {
            return Error{std::string(kServiceRegistrationErrorDomain), kInstallerExitConflict,
                         L("An older registration of the service is in the way.")};
        }
        return installError(L("The service could not be started."));
    }
    // "enable --now" leaves a running service alone; a reinstall must replace it.
    const auto previous = s.socketPath.empty() ? std::nullopt : socketListenerPid(s.socketPath);
    const auto restarted = runner_.run({kSystemctlPath, "restart", unitName(s)});
    if (!restarted.started || restarted.exitStatus != 0) {
        return installError(L("The service could not be started."));
    }
    return waitUntilListening(s, previous);
}

std::optional<Error> RootServiceSetup::ensureGroup(const std::string& name) {
    if (ipc::groupIdForName(name)) return std::nullopt;
    const auto added = runner_.run({kGroupaddPath, "--system", name});
    if (added.started && added.exitStatus == 0) return std::nullopt;
    return installError(L("The service group could not be created: ") + name);
}

std::optional<Error> RootServiceSetup::startSupervised(const ServiceDefinition& s) {
    const auto previous = s.socketPath.empty() ? std::nullopt : socketListenerPid(s.socketPath);
    // One started by an earlier run of the application is not our child; end it
    // (only if it runs this service's program) so the new build takes over.
    ServiceSupervisor& supervisor = supervisorFor(s.label);
    if (previous && *previous != supervisor.pid()) stopServiceProcess(*previous, s.installedPath);
    // Held to what its unit would give it: the same group, capabilities and no
    // new privileges, so it runs alike with and without systemd.
    ServiceConfinement confinement;
    confinement.confined = true;
    confinement.group = ipc::groupIdForName(s.groupName);
    const auto capabilities = capabilitySetFromNames(s.capabilities);
    if (!confinement.group || !capabilities) {
        return installError(L("The service's group or capabilities are not known: ") + s.groupName +
                            " / " + s.capabilities);
    }
    confinement.capabilities = *capabilities;
    if (!s.socketPath.empty()) {
        if (auto e = prepareRuntimeFolder(parentOf(s.socketPath), *confinement.group)) return e;
    }
    supervisor.start(s.installedPath, confinement);
    return waitUntilListening(s, previous);
}

std::optional<Error> RootServiceSetup::waitUntilListening(const ServiceDefinition& s,
                                                          std::optional<pid_t> previous) {
    if (s.socketPath.empty()) return std::nullopt;
    if (waitForNewListener(s.socketPath, previous, readyTimeout_)) return std::nullopt;
    return installError(L("The service did not start accepting connections."));
}

void RootServiceSetup::remove(const ServiceDefinition& s) {
    if (!systemdRunning_()) {
        supervisorFor(s.label).stop();
        return;
    }
    (void)runner_.run({kSystemctlPath, "disable", "--now", unitName(s)});
}

ServiceSupervisor& RootServiceSetup::supervisorFor(const std::string& label) {
    std::lock_guard lock(supervisorsMutex_);
    auto& supervisor = supervisors_[label];
    if (!supervisor) supervisor = std::make_unique<ServiceSupervisor>();
    return *supervisor;
}

pid_t RootServiceSetup::supervisedPid(const std::string& label) const {
    std::lock_guard lock(supervisorsMutex_);
    const auto it = supervisors_.find(label);
    return it == supervisors_.end() ? 0 : it->second->pid();
}

SystemdServiceInstaller::SystemdServiceInstaller(SystemdInstallerOptions options,
                                                 CommandRunner& runner)
    : options_(std::move(options)), runner_(runner), rootSetup_(runner_, options_.systemdRunning) {
    worker_ = std::thread([this] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    });
}

SystemdServiceInstaller::~SystemdServiceInstaller() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();  // finishes queued work, so every completion runs
}

void SystemdServiceInstaller::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

const ServiceDefinition* SystemdServiceInstaller::find(const std::string& label) const {
    for (const auto& s : options_.services) {
        if (s.label == label) return &s;
    }
    return nullptr;
}

std::optional<Error> SystemdServiceInstaller::installNow(const std::string& label) {
    const ServiceDefinition* s = find(label);
    if (!s) return installError(L("Unknown service: ") + label);
    if (!options_.runningAsRoot()) {
        return mapPrivilegedOutcome(
            runner_.run({kPkexecPath, options_.installerTool, "install", s->label}));
    }
    return rootSetup_.install(*s);
}

std::optional<Error> SystemdServiceInstaller::removeNow(const std::string& label) {
    const ServiceDefinition* s = find(label);
    if (!s) return installError(L("Unknown service: ") + label);
    if (!options_.runningAsRoot()) {
        const auto outcome = runner_.run({kPkexecPath, options_.installerTool, "remove", s->label});
        auto error = mapPrivilegedOutcome(outcome);
        // Only a refused authorisation counts; the command's own result does not.
        if (error && error->domain == kAuthorizationErrorDomain) return error;
        return std::nullopt;
    }
    rootSetup_.remove(*s);
    return std::nullopt;
}

void SystemdServiceInstaller::installService(const std::string& label, Completion completion) {
    enqueue([this, label, completion = std::move(completion)] { completion(installNow(label)); });
}

void SystemdServiceInstaller::removeStaleRegistration(const std::string& label,
                                                      Completion completion) {
    enqueue([this, label, completion = std::move(completion)] { completion(removeNow(label)); });
}

}  // namespace kova

#include "ipc/HelperProtocol.h"
#include "ipc/ServerProtocol.h"
#include "kova/BuildSettings.h"

namespace kova {

std::vector<ServiceDefinition> installedServiceDefinitions() {
    const std::string helper(build::kHelperPath);
    ServiceDefinition definition{"net.kova.helper", "KOVA VPN helper", helper, helper};
    definition.socketPath = joinPath(build::kRunDir, kHelperSocketName);
    definition.groupName = ipc::kServiceGroupName;
    // Tunnel devices, addresses and routes; OpenVPN needs nothing more. Without
    // CAP_SYS_PTRACE the helper cannot read other users' programs: its peer
    // check then rests on the user check, which is the boundary anyway.
    definition.capabilities = "CAP_NET_ADMIN";

    // The personal-server daemon: the server's tunnel device, our nftables table,
    // forwarding and connection tracking are network administration too. The server
    // listens on a port above 1023 and keeps root's user (its configuration may not
    // name another), and root owns every file it touches, so binding low ports,
    // changing user or group and overriding file permissions are not kept.
    const std::string server(build::kServerDaemonPath);
    ServiceDefinition daemon{"net.kova.server", "KOVA personal VPN server", server, server};
    daemon.socketPath = joinPath(build::kRunDir, kServerSocketName);
    daemon.groupName = ipc::kServiceGroupName;
    daemon.capabilities = "CAP_NET_ADMIN";
    const std::string daemonDir(build::kDaemonDir);
    daemon.readWritePaths = daemonDir.substr(0, daemonDir.find_last_of('/'));
    daemon.logFile = "/var/log/kova-server.log";
    return {definition, daemon};
}

}  // namespace kova
