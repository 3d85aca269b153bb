// Who this installation is, as the backend sees it: a persistent device identifier,
// the application and system versions, and the user agent. Sent in request bodies and
// the tunnel configuration.
//
// deviceId() reads and writes the user defaults, so it is main-queue only; the other
// operations are stateless and callable from any thread. One instance per process
// (the identifier is cached in it), created at the composition root.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "core/UserDefaults.h"

namespace kova {

class DeviceIdentity {
  public:
    // User-defaults key of the stored identifier.
    static constexpr std::string_view kDeviceIdKey = "kova_device_id";

    // `defaults` must outlive this object.
    explicit DeviceIdentity(UserDefaults& defaults) : defaults_(defaults) {}

    // "M" and 15 upper-case hexadecimal digits, made once and kept in the user defaults.
    [[nodiscard]] std::string deviceId();
    // A new dictionary {"device_id", "app_version", "os_version"} that callers extend.
    [[nodiscard]] Json deviceInfoDict();

    // Whether a stored identifier is kept: exactly 16 characters, the first "M".
    [[nodiscard]] static bool isValidDeviceId(std::string_view id);
    // `n` independent, uniformly random hexadecimal digits in upper case.
    [[nodiscard]] static std::string generateHexString(std::size_t n);

    // "<version>.<build>" of this build.
    [[nodiscard]] static std::string appVersion();
    // The same rule for any pair: the short version alone without a build number,
    // "1.0" without a short version.
    [[nodiscard]] static std::string appVersionFrom(std::string_view shortVersion,
                                                    std::string_view buildNumber);
    // "Linux <major>.<minor>.<patch>" of the running kernel.
    [[nodiscard]] static std::string osVersion();
    // "KOVA-Linux/<appVersion>".
    [[nodiscard]] static std::string userAgent();
    [[nodiscard]] static std::string userAgentFor(std::string_view appVersion);

  private:
    UserDefaults& defaults_;
    std::optional<std::string> cachedDeviceId_;
};

}  // namespace kova
