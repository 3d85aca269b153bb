// The Linux service installer: writes and enables a systemd unit for a root
// service, through pkexec when the application is not root. Where systemd is
// not running, the installed service is started as a supervised background
// process instead. A stale registration is removed with
// "systemctl disable --now".
//
// An install (also a reinstall or repair) always restarts the service, so an
// upgraded or hung one is replaced, and completes only once the new process
// accepts connections on its socket. Nothing is installed unless the program is
// a root-owned file that only root could have changed. System tools run by
// absolute path with a fixed environment, never found through PATH.
//
// The caller names a service only by label; executable paths and unit text come
// from the fixed definitions given at construction. Work runs on one background
// thread; completions are called there, exactly once.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ServiceInstaller.h"
#include "platform/linux/CommandRunner.h"
#include "platform/linux/ServiceSupervisor.h"

namespace kova {

// The system tools the installer runs.
inline constexpr const char* kSystemctlPath = "/usr/bin/systemctl";
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";
inline constexpr const char* kGroupaddPath = "/usr/sbin/groupadd";

struct ServiceDefinition {
    ServiceDefinition() = default;
    ServiceDefinition(std::string label_, std::string description_, std::string sourceBinary_,
                      std::string installedPath_,
                      std::string unitDirectory_ = "/etc/systemd/system")
        : label(std::move(label_)),
          description(std::move(description_)),
          sourceBinary(std::move(sourceBinary_)),
          installedPath(std::move(installedPath_)),
          unitDirectory(std::move(unitDirectory_)) {}

    std::string label;          // "net.kova.helper"; the unit is "<label>.service"
    std::string description;    // the unit's Description=
    std::string sourceBinary;   // what to install; equal to installedPath when packaged
    std::string installedPath;  // where root runs it from
    std::string unitDirectory = "/etc/systemd/system";
    // Where the running service accepts connections; the install waits for it.
    // Empty: nothing to wait for.
    std::string socketPath;
    // The service group: the service runs with it, and it owns the runtime folder
    // (0750) so its members reach the socket. Created when missing.
    std::string groupName = "kova";
    // The capabilities root keeps in the service (CapabilityBoundingSet=), by
    // name; without systemd the supervisor holds the service to them as well.
    std::string capabilities = "CAP_NET_ADMIN CAP_NET_RAW";
    // Folders the service writes besides its own state and runtime folders
    // (ReadWritePaths=); empty for none.
    std::string readWritePaths;
    // Where the service's standard output and error are appended; empty: the journal.
    std::string logFile;
};

// Exit statuses of the privileged installer tool.
inline constexpr int kInstallerExitOk = 0;
inline constexpr int kInstallerExitFailed = 1;
inline constexpr int kInstallerExitConflict = 3;

struct SystemdInstallerOptions {
    std::vector<ServiceDefinition> services;
    // The privileged tool pkexec runs ("<tool> install|remove <label>").
    std::string installerTool;
    // Whether we already run as root (then pkexec is not needed).
    std::function<bool()> runningAsRoot;
    // Whether systemd manages this machine.
    std::function<bool()> systemdRunning;
};

// The unit text for a service.
[[nodiscard]] std::string systemdUnitText(const ServiceDefinition& service);
// True when /run/systemd/system exists (systemd is PID 1).
[[nodiscard]] bool systemdIsRunning();

// The root-side steps, shared by the in-process path and the installer tool. Without
// systemd each service gets a supervisor of its own, so installing one never replaces
// another. Used from one thread at a time; supervisedPid() from any.
class RootServiceSetup {
  public:
    RootServiceSetup(CommandRunner& runner, std::function<bool()> systemdRunning)
        : runner_(runner), systemdRunning_(std::move(systemdRunning)) {}

    [[nodiscard]] std::optional<Error> install(const ServiceDefinition& service);
    // Unregisters and stops the service; outcome not examined.
    void remove(const ServiceDefinition& service);

    // Who must own the program and its folders (root; tests running as another
    // user name themselves), and how long a started service may take to listen.
    void setBinaryOwner(uid_t owner) { binaryOwner_ = owner; }
    void setReadyTimeout(std::chrono::milliseconds timeout) { readyTimeout_ = timeout; }
    // The supervised process of the service `label`, or 0.
    [[nodiscard]] pid_t supervisedPid(const std::string& label) const;

  private:
    ServiceSupervisor& supervisorFor(const std::string& label);
    [[nodiscard]] std::optional<Error> ensureGroup(const std::string& name);
    [[nodiscard]] std::optional<Error> startSupervised(const ServiceDefinition& service);
    [[nodiscard]] std::optional<Error> waitUntilListening(const ServiceDefinition& service,
                                                          std::optional<pid_t> previous);

    CommandRunner& runner_;
    std::function<bool()> systemdRunning_;
    mutable std::mutex supervisorsMutex_;
    std::map<std::string, std::unique_ptr<ServiceSupervisor>> supervisors_;
    uid_t binaryOwner_ = 0;
    std::chrono::milliseconds readyTimeout_ = std::chrono::seconds(10);
};

class SystemdServiceInstaller final : public ServiceInstaller {
  public:
    // `runner` must outlive the installer.
    SystemdServiceInstaller(SystemdInstallerOptions options, CommandRunner& runner);
    ~SystemdServiceInstaller() override;

    void installService(const std::string& label, Completion completion) override;
    void removeStaleRegistration(const std::string& label, Completion completion) override;

    // The supervised process of `label` when systemd is absent, or 0 (for tests and
    // diagnostics).
    pid_t supervisedPid(const std::string& label) const { return rootSetup_.supervisedPid(label); }
    // The root-side steps when running as root (for tests).
    RootServiceSetup& rootSetup() { return rootSetup_; }

  private:
    void enqueue(std::function<void()> job);
    const ServiceDefinition* find(const std::string& label) const;
    std::optional<Error> installNow(const std::string& label);
    std::optional<Error> removeNow(const std::string& label);

    SystemdInstallerOptions options_;
    CommandRunner& runner_;
    RootServiceSetup rootSetup_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace kova

namespace kova {

// The services this build installs, from the build settings.
[[nodiscard]] std::vector<ServiceDefinition> installedServiceDefinitions();

}  // namespace kova
