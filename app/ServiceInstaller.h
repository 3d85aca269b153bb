// Installs a root service after the administrator's consent, and removes a stale
// registration of it. The application names a service only by its label; what
// gets installed and run as root is fixed by the installer, never by the caller.
// Completions are called exactly once, on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace kova {

// The administrator's consent failed (plays the OS status domain). Codes are the
// authorisation agent's exit statuses.
inline constexpr std::string_view kAuthorizationErrorDomain = "KOVAAuthorizationErrorDomain";
inline constexpr long kAuthorizationCancelled = 126;
inline constexpr long kAuthorizationDenied = 127;

// An older registration of the service is in the way; removing it and trying
// again may help (plays "CFErrorDomainLaunchd").
inline constexpr std::string_view kServiceRegistrationErrorDomain =
    "KOVAServiceRegistrationErrorDomain";

// Any other installation failure.
inline constexpr std::string_view kServiceInstallErrorDomain = "KOVAServiceInstallErrorDomain";

class ServiceInstaller {
  public:
    using Completion = std::function<void(std::optional<Error> error)>;
    virtual ~ServiceInstaller() = default;

    // Installs (or reinstalls) and starts the service `label`; no error on success.
    virtual void installService(const std::string& label, Completion completion) = 0;
    // Unregisters and stops the service `label`. No error once the removal command
    // could be started (its outcome is not examined); an authorisation error else.
    virtual void removeStaleRegistration(const std::string& label, Completion completion) = 0;
};

}  // namespace kova
