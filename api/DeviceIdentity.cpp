/*
 * Builds the identity values sent to the backend: a device identifier that stays the same across
 * runs, and version strings taken from the build settings and the running kernel. The identifier
 * is looked up in memory first, then in the user defaults, and is generated only when neither
 * holds an acceptable one. The user agent is built on appVersion(), so it carries the same version
 * as the device dictionary.
 */
#include "api/DeviceIdentity.h"

#include <openssl/rand.h>

#include <random>
#include <vector>

#include "core/Localization.h"
#include "core/OsVersion.h"
#include "core/PlatformConstants.h"
#include "kova/BuildSettings.h"

namespace kova {

std::string DeviceIdentity::deviceId() {
    if (cachedDeviceId_) return *cachedDeviceId_;
    auto stored = defaults_.string(kDeviceIdKey);
    if (!stored || !isValidDeviceId(*stored)) {
        // One letter plus 15 digits makes the 16 characters that isValidDeviceId() demands. If
        // only one of the two changed, the stored value would be rejected and replaced in each new
        // process.
        stored = std::string("M").append(generateHexString(15));
        defaults_.set(kDeviceIdKey, *stored);
    }
    cachedDeviceId_ = *stored;
    return *stored;
}

Json DeviceIdentity::deviceInfoDict() {
    return Json{
        {"device_id", deviceId()}, {"app_version", appVersion()}, {"os_version", osVersion()}};
}

bool DeviceIdentity::isValidDeviceId(std::string_view id) {
    return id.size() == 16 && id.front() == 'M';
}

std::string DeviceIdentity::generateHexString(std::size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::vector<unsigned char> bytes(n);
    if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        // The system's random source failed: fall back to the kernel's, never to a fixed value.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::string out;
    out.reserve(n);
    // The low four bits of a uniform byte are a uniform hexadecimal digit.
    for (unsigned char b : bytes) out.push_back(kDigits[b & 0x0F]);
    return out;
}

std::string DeviceIdentity::appVersion() {
    return appVersionFrom(build::kAppVersion, build::kBuildNumber);
}

std::string DeviceIdentity::appVersionFrom(std::string_view shortVersion,
                                           std::string_view buildNumber) {
    // "2.1" with build "45" gives "2.1.45". An empty short version gives "1.0" even when there is
    // a build number.
    if (shortVersion.empty()) return "1.0";
    if (buildNumber.empty()) return std::string(shortVersion);
    return std::string(shortVersion) + "." + std::string(buildNumber);
}

std::string DeviceIdentity::osVersion() {
    const OsVersion v = currentOsVersion();
    return format(platform::kOsVersionFormat, v.major, v.minor, v.patch);
}

std::string DeviceIdentity::userAgent() {
    return userAgentFor(appVersion());
}

std::string DeviceIdentity::userAgentFor(std::string_view appVersion) {
    return std::string(platform::kUserAgentPlatform) + "/" + std::string(appVersion);
}

}  // namespace kova
