// What the user sees of the application, chosen at start: the windowed desktop (tray,
// main window, alerts on the Qt event loop) or the run without windows (console log,
// answers without questions, a plain event loop). The composition root builds the
// controller with the shell's queue, menu, alerts and window factory, then hands the
// process over to run().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AlertPresenter.h"
#include "app/FileChooser.h"
#include "app/HeadlessOptions.h"
#include "app/MainWindowView.h"
#include "app/StatusMenu.h"
#include "core/MainQueue.h"

namespace kova {

class AppDelegate;
class DeviceIdentity;
class HelperClient;
class LocalNetworkAccess;
class LoginItem;
class PersonalServerControls;
class SplitTunnelLists;
class UrlOpener;

// The process-wide objects a shell may show or use besides the controller.
struct ShellServices {
    // The web site's base address and the API base in use.
    std::function<std::string()> siteURL;
    std::function<std::string()> apiBaseURL;
    HelperClient* helperClient = nullptr;
    DeviceIdentity* deviceIdentity = nullptr;
    // The personal server's agent; without it the personal-server window does not open.
    PersonalServerControls* personalServer = nullptr;
    // The installed personal-server daemon's version (none: not installed), for About.
    std::function<void(std::function<void(std::optional<std::string>)>)> daemonVersion;
    // What the settings window edits; without all three it is not offered.
    SplitTunnelLists* splitLists = nullptr;
    LocalNetworkAccess* localNetwork = nullptr;
    LoginItem* loginItem = nullptr;
};

class DesktopShell {
  public:
    virtual ~DesktopShell() = default;
    virtual MainQueue& queue() = 0;
    virtual StatusMenu& statusMenu() = 0;
    virtual AlertPresenter& alerts() = 0;
    // The shell's way to open web pages; none leaves it to the composition root.
    virtual UrlOpener* urlOpener() = 0;
    // The open panel for imports; none without windows.
    virtual FileChooser* fileChooser() = 0;
    // Ends the application's event loop (AppPorts::terminate); empty without one to end.
    virtual std::function<void()> terminator() = 0;
    // Builds the main window on the controller's first showMainWindow (empty: none).
    virtual std::function<std::unique_ptr<MainWindowView>()> mainWindowFactory() = 0;
    // Runs the application until it quits; the process exit status.
    virtual int run(AppDelegate& app, const HeadlessOptions& options,
                    const ShellServices& services) = 0;
};

}  // namespace kova
