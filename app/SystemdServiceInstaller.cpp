/*
 * Installs and removes root services chosen by label. Each public call queues a job for one worker
 * thread, which looks the label up among the definitions and then runs the installer tool through
 * pkexec or, when already root, calls RootServiceSetup directly. That class puts the program in
 * place and registers it with systemd, or hands it to the supervisor where systemd is not running.
 * The tool's exit statuses are mapped to the error domains, so a registration conflict looks the
 * same to callers on both paths.
 */
#include "app/SystemdServiceInstaller.h"

#include <sys/stat.h>

#include "core/Files.h"
#include "core/Localization.h"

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
    // "/opt/kova/helper" gives "/opt/kova". A slash at index 0 needs its own case, because
    // substr(0, 0) would give an empty path instead of "/".
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// pkexec's own exit statuses, then the installer tool's.
std::optional<Error> mapPrivilegedOutcome(const CommandOutcome& outcome) {
    // Reported as a denied authorisation, so removeNow passes it on instead of dropping it.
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
           "ExecStart=" +
           s.installedPath +
           "\n"
           "Restart=always\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

bool systemdIsRunning() {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path does not count as a directory.
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Error> RootServiceSetup::install(const ServiceDefinition& s) {
    // With equal paths the program is already in place, and copying would only rewrite it with
    // itself.
    if (s.sourceBinary != s.installedPath) {
        auto binary = readFile(s.sourceBinary);
        if (!binary) return installError(L("The service program is missing: ") + s.sourceBinary);
        if (!makeDirectories(parentOf(s.installedPath), 0755)) {
            return installError(L("Cannot create the folder of ") + s.installedPath);
        }
        if (auto e = writeFileAtomically(s.installedPath, *binary, 0755)) return e;
    }
    if (!systemdRunning_()) {
        supervisor_.start(s.installedPath);
        return std::nullopt;
    }
    const std::string unitPath = joinPath(s.unitDirectory, unitName(s));
    // Must be read before the write below, after which the unit file would exist in every case.
    const bool hadUnit = fileExists(unitPath);
    if (auto e = writeFileAtomically(unitPath, systemdUnitText(s), 0644)) return e;
    (void)runner_.run({"systemctl", "daemon-reload"});
    // Runs after the reload so that systemd acts on the unit text just written; --now also starts
    // the service, so the program has to be in place by this point.
    const auto enabled = runner_.run({"systemctl", "enable", "--now", unitName(s)});
    if (enabled.started && enabled.exitStatus == 0) return std::nullopt;
    // The same systemctl failure is a conflict when a unit file was there before, and a plain
    // installation failure on a first install.
    if (hadUnit) {
        return Error{std::string(kServiceRegistrationErrorDomain), kInstallerExitConflict,
                     L("An older registration of the service is in the way.")};
    }
    return installError(L("The service could not be started."));
}

void RootServiceSetup::remove(const ServiceDefinition& s) {
    if (!systemdRunning_()) {
        supervisor_.stop();
        return;
    }
    (void)runner_.run({"systemctl", "disable", "--now", unitName(s)});
}

// rootSetup_ is built from options_, not from the moved-from parameter, and refers to runner_ and
// supervisor_, so it must stay declared after all three.
SystemdServiceInstaller::SystemdServiceInstaller(SystemdInstallerOptions options,
                                                 CommandRunner& runner)
    : options_(std::move(options)),
      runner_(runner),
      rootSetup_(runner_, supervisor_, options_.systemdRunning) {
    // Started in the body, when the queue, mutex and flag that the thread uses are already
    // constructed.
    worker_ = std::thread([this] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // An empty queue here means stopping. With two jobs left at shutdown, both still
                // run before the thread returns.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so callers can queue work during a long password prompt and a
            // completion can itself queue another job.
            job();
        }
    });
}

// Must not run on the worker thread, for example from a completion, since a thread cannot join
// itself.
SystemdServiceInstaller::~SystemdServiceInstaller() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the change cannot fall between the worker's check and its wait,
        // which would lose the wake-up.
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
        // The pointer refers into options_.services, so that list must not change while a job uses
        // it.
        if (s.label == label) return &s;
    }
    return nullptr;
}

std::optional<Error> SystemdServiceInstaller::installNow(const std::string& label) {
    const ServiceDefinition* s = find(label);
    if (!s) return installError(L("Unknown service: ") + label);
    if (!options_.runningAsRoot()) {
        return mapPrivilegedOutcome(
            runner_.run({"pkexec", options_.installerTool, "install", s->label}));
    }
    return rootSetup_.install(*s);
}

std::optional<Error> SystemdServiceInstaller::removeNow(const std::string& label) {
    const ServiceDefinition* s = find(label);
    if (!s) return installError(L("Unknown service: ") + label);
    if (!options_.runningAsRoot()) {
        const auto outcome = runner_.run({"pkexec", options_.installerTool, "remove", s->label});
        auto error = mapPrivilegedOutcome(outcome);
        // Only a refused authorisation counts; the command's own result does not.
        if (error && error->domain == kAuthorizationErrorDomain) return error;
        // Tool statuses such as 1 or 3 end here as success, while 126 and 127 were returned above.
        return std::nullopt;
    }
    rootSetup_.remove(*s);
    return std::nullopt;
}

void SystemdServiceInstaller::installService(const std::string& label, Completion completion) {
    // The job copies the label because the caller's string may be gone when it runs; `this` stays
    // valid because the destructor waits for the queue to drain.
    enqueue([this, label, completion = std::move(completion)] { completion(installNow(label)); });
}

void SystemdServiceInstaller::removeStaleRegistration(const std::string& label,
                                                      Completion completion) {
    enqueue([this, label, completion = std::move(completion)] { completion(removeNow(label)); });
}

}  // namespace kova

#include "kova/BuildSettings.h"

namespace kova {

std::vector<ServiceDefinition> installedServiceDefinitions() {
    const std::string helper(build::kHelperPath);
    // Source and installed path are the same, so install() skips the copy and only registers or
    // starts the program.
    return {ServiceDefinition{"net.kova.helper", "KOVA VPN helper", helper, helper}};
}

}  // namespace kova
