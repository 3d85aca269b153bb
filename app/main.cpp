// Composition root of the desktop application.
#include <unistd.h>
#include <cstdio>
#include <string>

#include "app/AppDelegate.h"
#include "app/SystemdServiceInstaller.h"
#include "core/EventLoopMainQueue.h"
#include "core/Files.h"
#include "core/JsonFileUserDefaults.h"
#include "core/Localization.h"
#include "core/XdgPaths.h"
#include "kova/BuildSettings.h"

namespace {

// Wires the application together by hand. main creates the queue, settings, system log and helper
// client in dependency order and passes them to the delegate as one bundle of ports. The two
// classes here fill the menu and alert ports where there is no display: menu updates are dropped,
// and an alert is printed to stderr and answered at once.
class HeadlessStatusMenu final : public kova::StatusMenu {
  public:
    void setTitle(kova::MenuItem, const std::string&) override {}
    void setSymbol(kova::MenuItem, const std::string&) override {}
    void setEnabled(kova::MenuItem, bool) override {}
    void setHidden(kova::MenuItem, bool) override {}
    void updateStatusItemAppearance(bool) override {}
};

class HeadlessAlerts final : public kova::AlertPresenter {
  public:
    kova::AlertResponse runModalInFront(const kova::AlertSpec& alert) override {
        std::fprintf(stderr, "%s\n%s\n", alert.title.c_str(), alert.text.c_str());
        // Nobody is asked, so the caller gets a value-initialised response without waiting.
        return {};
    }
};

}  // namespace

int main() {
    // Comes first because the L lookup at the end of main needs the locale folder set.
    kova::initLocalization(std::string(kova::build::kDataDir) + "/locale");
    kova::EventLoopMainQueue queue;
    kova::JsonFileUserDefaults defaults(kova::JsonFileUserDefaults::defaultPath());
    auto systemLog = kova::makeSystemLog("kova");
    HeadlessStatusMenu menu;
    HeadlessAlerts alerts;
    // The VPN helper client and its installer: one each for the life of the process.
    kova::ForkExecRunner commandRunner;
    // The install tool is looked for beside the helper: a helper at /opt/x/helper gives
    // /opt/x/kova-service-install.
    kova::SystemdServiceInstaller serviceInstaller(
        kova::SystemdInstallerOptions{
            kova::installedServiceDefinitions(),
            kova::joinPath(std::string(kova::build::kHelperPath)
                               .substr(0, std::string(kova::build::kHelperPath).find_last_of('/')),
                           "kova-service-install"),
            [] { return ::geteuid() == 0; }, [] { return kova::systemdIsRunning(); }},
        commandRunner);
    kova::HelperClient helperClient(queue, *systemLog, serviceInstaller,
                                    kova::HelperClientSettings::installed());
    // Declared last, so it is destroyed first, while the objects passed to it still exist.
    kova::AppDelegate app(kova::AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = *systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = nullptr,
        .dataHome = kova::xdgDataHome(),
        .helperClient = &helperClient,
    });
    app.appendLog(kova::L("KOVA VPN starting..."));
    return 0;
}
