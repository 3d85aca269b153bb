// The Linux service installer: writes and enables a systemd unit for a root
// service, through pkexec when the application is not root. Where systemd is
// not running, the installed service is started as a supervised background
// process instead. A stale registration is removed with
// "systemctl disable --now".
//
// The caller names a service only by label; executable paths and unit text come
// from the fixed definitions given at construction. Work runs on one background
// thread; completions are called there, exactly once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandRunner.h"
#include "app/ServiceInstaller.h"
#include "app/ServiceSupervisor.h"

namespace kova {

struct ServiceDefinition {
    std::string label;          // "net.kova.helper"; the unit is "<label>.service"
    std::string description;    // the unit's Description=
    std::string sourceBinary;   // what to install; equal to installedPath when packaged
    std::string installedPath;  // where root runs it from
    std::string unitDirectory = "/etc/systemd/system";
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

// The root-side steps, shared by the in-process path and the installer tool.
class RootServiceSetup {
  public:
    RootServiceSetup(CommandRunner& runner, ServiceSupervisor& supervisor,
                     std::function<bool()> systemdRunning)
        : runner_(runner), supervisor_(supervisor), systemdRunning_(std::move(systemdRunning)) {}

    [[nodiscard]] std::optional<Error> install(const ServiceDefinition& service);
    // Unregisters and stops the service; outcome not examined.
    void remove(const ServiceDefinition& service);

  private:
    CommandRunner& runner_;
    ServiceSupervisor& supervisor_;
    std::function<bool()> systemdRunning_;
};

class SystemdServiceInstaller final : public ServiceInstaller {
  public:
    // `runner` must outlive the installer.
    SystemdServiceInstaller(SystemdInstallerOptions options, CommandRunner& runner);
    ~SystemdServiceInstaller() override;

    void installService(const std::string& label, Completion completion) override;
    void removeStaleRegistration(const std::string& label, Completion completion) override;

    // The supervised process when systemd is absent (for tests and diagnostics).
    const ServiceSupervisor& supervisor() const { return supervisor_; }

  private:
    void enqueue(std::function<void()> job);
    const ServiceDefinition* find(const std::string& label) const;
    std::optional<Error> installNow(const std::string& label);
    std::optional<Error> removeNow(const std::string& label);

    SystemdInstallerOptions options_;
    CommandRunner& runner_;
    ServiceSupervisor supervisor_;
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
