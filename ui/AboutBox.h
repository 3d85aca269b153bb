// The About box: the versions of the application, the VPN helper and the personal
// server daemon, and this device's identifier.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/AlertPresenter.h"
#include "core/CatalogueMark.h"

namespace kova {

struct AboutFacts {
    std::string appVersion;   // short version, "2.3"
    std::string buildNumber;  // "57"
    std::string apiBaseURL;   // the API base in use
    std::string devApiHost;   // a base containing it is the development backend
    std::string deviceId;
    std::optional<std::string> helperVersion;  // none: not installed
    std::optional<std::string> daemonVersion;  // none: not installed
};

inline constexpr const char* kAboutNotice = N_("Copyright © 2026 the KOVA developers.");

// "Version: …\nHelper: …\nServer: …\nDevice: …", an empty line and the notice.
[[nodiscard]] std::string aboutText(const AboutFacts& facts);
[[nodiscard]] AlertSpec aboutAlert(const AboutFacts& facts);

// Asks for an installed program's version and calls back once: none (or an empty
// text) when it is not installed.
using InstalledVersionProvider =
    std::function<void(std::function<void(std::optional<std::string>)>)>;

// Asks the helper's provider, then the daemon's (an empty provider counts as not
// installed), and calls `done` once with the facts holding both answers.
void collectInstalledVersions(AboutFacts facts, InstalledVersionProvider helperVersion,
                              InstalledVersionProvider daemonVersion,
                              std::function<void(const AboutFacts&)> done);

}  // namespace kova
