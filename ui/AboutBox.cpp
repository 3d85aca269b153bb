#include "ui/AboutBox.h"

#include "core/Localization.h"

namespace kova {

std::string aboutText(const AboutFacts& facts) {
    std::string suffix;
    if (!facts.devApiHost.empty() && facts.apiBaseURL.find(facts.devApiHost) != std::string::npos) {
        suffix = " (dev)";
    } else if (facts.apiBaseURL.find("beta.") != std::string::npos) {
        suffix = " (beta)";
    }
    const auto versionOf = [&](const std::optional<std::string>& version) {
        return version ? facts.appVersion + "." + *version : L("Not installed");
    };
    const std::string app = facts.appVersion + "." + facts.buildNumber + suffix;
    return format(L("Version: %s\nHelper: %s\nServer: %s\nDevice: %s").c_str(), app.c_str(),
                  versionOf(facts.helperVersion).c_str(), versionOf(facts.daemonVersion).c_str(),
                  facts.deviceId.c_str()) +
           "\n\n" + L(kAboutNotice);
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
