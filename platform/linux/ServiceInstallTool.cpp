// kova-service-install: the privileged half of the service installer, run as
// root through pkexec. "install <label>" or "remove <label>"; only the services
// this build defines can be named, so the caller never chooses what root runs.
// Exit status: 0 done, 3 an older registration is in the way, 1 other failure.
#include <unistd.h>
#include <cstdio>
#include <string>

#include "platform/linux/SystemdServiceInstaller.h"

int main(int argc, char** argv) {
    if (argc != 3 || ::geteuid() != 0) {
        std::fprintf(stderr, "usage (as root): kova-service-install install|remove <label>\n");
        return kova::kInstallerExitFailed;
    }
    const std::string action = argv[1];
    const std::string label = argv[2];
    const kova::ServiceDefinition* service = nullptr;
    const auto services = kova::installedServiceDefinitions();
    for (const auto& s : services) {
        if (s.label == label) service = &s;
    }
    if (!service || (action != "install" && action != "remove")) {
        std::fprintf(stderr, "kova-service-install: unknown request\n");
        return kova::kInstallerExitFailed;
    }
    kova::ForkExecRunner runner;
    // Without systemd there is nobody to hand a service to from here.
    kova::RootServiceSetup setup(runner, [] { return true; });
    if (!kova::systemdIsRunning()) {
        std::fprintf(stderr, "kova-service-install: systemd is not running\n");
        return kova::kInstallerExitFailed;
    }
    if (action == "remove") {
        setup.remove(*service);
        return kova::kInstallerExitOk;
    }
    auto error = setup.install(*service);
    if (!error) return kova::kInstallerExitOk;
    std::fprintf(stderr, "kova-service-install: %s\n", error->message.c_str());
    return error->domain == kova::kServiceRegistrationErrorDomain ? kova::kInstallerExitConflict
                                                                  : kova::kInstallerExitFailed;
}
