// The controller's one StatusMenu port over the menus that show its items: the tray's
// status menu (when there is a tray) and the application menu. Main thread only.
#pragma once

#include <vector>

#include "app/StatusMenu.h"

namespace kova {

class StatusMenuFanOut final : public StatusMenu {
  public:
    void add(StatusMenu& menu) { menus_.push_back(&menu); }

    void setTitle(MenuItem item, const std::string& title) override {
        for (StatusMenu* menu : menus_) menu->setTitle(item, title);
    }
    void setSymbol(MenuItem item, const std::string& symbol) override {
        for (StatusMenu* menu : menus_) menu->setSymbol(item, symbol);
    }
    void setEnabled(MenuItem item, bool enabled) override {
        for (StatusMenu* menu : menus_) menu->setEnabled(item, enabled);
    }
    void setHidden(MenuItem item, bool hidden) override {
        for (StatusMenu* menu : menus_) menu->setHidden(item, hidden);
    }
    void updateStatusItemAppearance(bool connected) override {
        for (StatusMenu* menu : menus_) menu->updateStatusItemAppearance(connected);
    }

  private:
    std::vector<StatusMenu*> menus_;
};

}  // namespace kova
