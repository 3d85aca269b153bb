// The status item in the system tray: the word "VPN" drawn into the icon (green while
// connected) and the status menu, whose items the controller retitles, enables and
// hides through StatusMenu. Main thread only.
#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <map>
#include <memory>

#include "app/StatusMenu.h"

namespace kova {

// What the status menu's items do.
struct StatusMenuActions {
    std::function<void()> showDetails;
    std::function<void()> toggleConnection;
    std::function<void()> showSettings;
    std::function<void()> checkForUpdatesManual;
    std::function<void()> openMyAccount;
    std::function<void()> showLog;
    std::function<void()> toggleUIMode;
    std::function<void()> showAbout;
    std::function<void()> quitApp;
};

class TrayStatusMenu final : public StatusMenu {
  public:
    TrayStatusMenu();
    ~TrayStatusMenu() override;

    // Builds the menu with `actions` and shows the icon (setupStatusItem, setupMenu).
    void setup(StatusMenuActions actions);

    void setTitle(MenuItem item, const std::string& title) override;
    void setSymbol(MenuItem item, const std::string& symbol) override;
    void setEnabled(MenuItem item, bool enabled) override;
    void setHidden(MenuItem item, bool hidden) override;
    void updateStatusItemAppearance(bool connected) override;

    QMenu& menu() { return menu_; }
    QSystemTrayIcon& trayIcon() { return tray_; }
    [[nodiscard]] bool connectedAppearance() const { return connected_; }

  private:
    QAction* action(MenuItem item);

    QMenu menu_;
    QSystemTrayIcon tray_;
    StatusMenuActions actions_;
    std::map<MenuItem, QAction*> items_;
    bool connected_ = false;
};

}  // namespace kova
