/*
 * Collects the versions of two installed programs one after the other and lays them out, with the
 * application's own facts, as the text of an informational alert. The answers arrive through
 * callbacks that fill one shared AboutFacts, which `done` receives at the end. Making the text is
 * a separate step that asks nobody and works from the facts alone.
 */
#include "ui/AboutBox.h"

#include <memory>

#include "core/Localization.h"

namespace kova {

std::string aboutText(const AboutFacts& facts) {
    std::string suffix;
    // An empty host would be found in every address and mark them all " (dev)", hence the first
    // test.
    if (!facts.devApiHost.empty() && facts.apiBaseURL.find(facts.devApiHost) != std::string::npos) {
        suffix = " (dev)";
    } else if (facts.apiBaseURL.find("beta.") != std::string::npos) {
        suffix = " (beta)";
    }
    const auto versionOf = [&](const std::optional<std::string>& version) {
        // The providers give only the last part: "2.3" and an answer of "57" show as "2.3.57".
        return version ? facts.appVersion + "." + *version : L("Not installed");
    };
    const std::string app = facts.appVersion + "." + facts.buildNumber + suffix;
    return format(L("Version: %s\nHelper: %s\nServer: %s\nDevice: %s").c_str(), app.c_str(),
                  versionOf(facts.helperVersion).c_str(), versionOf(facts.daemonVersion).c_str(),
                  facts.deviceId.c_str()) +
           "\n\n" + L(kAboutNotice);
}

void collectInstalledVersions(AboutFacts facts, InstalledVersionProvider helperVersion,
                              InstalledVersionProvider daemonVersion,
                              std::function<void(const AboutFacts&)> done) {
    // The answers may come after this function has returned, so the callbacks share ownership of
    // the facts.
    auto shared = std::make_shared<AboutFacts>(std::move(facts));
    auto installed = [](std::optional<std::string> version) {
        return version && !version->empty() ? version : std::nullopt;
    };
    // Runs only once the helper's answer is stored, so `done` sees both.
    auto askDaemon = [shared, installed, daemonVersion = std::move(daemonVersion),
                      done = std::move(done)] {
        if (!daemonVersion) {
            done(*shared);
            return;
        }
        daemonVersion([shared, installed, done](std::optional<std::string> version) {
            shared->daemonVersion = installed(std::move(version));
            done(*shared);
        });
    };
    if (!helperVersion) {
        askDaemon();
        return;
    }
    helperVersion([shared, installed, askDaemon](std::optional<std::string> version) {
        shared->helperVersion = installed(std::move(version));
        askDaemon();
    });
}

AlertSpec aboutAlert(const AboutFacts& facts) {
    AlertSpec alert;
    alert.title = L("KOVA VPN Client");
    alert.text = aboutText(facts);
    alert.buttons = {L("OK")};
    alert.style = AlertStyle::Informational;
    return alert;
}

}  // namespace kova
