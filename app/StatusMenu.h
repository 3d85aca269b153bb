// The status menu items that other parts of the controller retitle, enable or hide,
// and the status item's title colour. Main thread only.
#pragma once

#include <string>

namespace kova {

enum class MenuItem {
    Connect,         // "Connect" of the status menu (and the application menu)
    Account,         // "My Account"
    PersonalServer,  // the UI mode item
    LoginLogout,     // the application menu's item with tag 999
};

class StatusMenu {
  public:
    virtual ~StatusMenu() = default;
    virtual void setTitle(MenuItem item, const std::string& title) = 0;
    // A symbol name; empty removes it.
    virtual void setSymbol(MenuItem item, const std::string& symbol) = 0;
    virtual void setEnabled(MenuItem item, bool enabled) = 0;
    virtual void setHidden(MenuItem item, bool hidden) = 0;
    // Redraws "VPN", green while connected.
    virtual void updateStatusItemAppearance(bool connected) = 0;
};

}  // namespace kova
