// A status menu that remembers each item's title, symbol and flags.
#pragma once

#include <map>
#include <string>

#include "app/StatusMenu.h"

namespace kova::test {

// Setters overwrite, so the menu holds each item's latest state and no history; appearance updates
// are also counted.
class FakeStatusMenu final : public StatusMenu {
  public:
    struct Item {
        std::string title;
        std::string symbol;
        bool enabled = true;
        bool hidden = false;
    };

    // Indexing the map creates a missing item with the defaults, enabled and not hidden, so
    // setting one property leaves the others at those values until they are set.
    void setTitle(MenuItem item, const std::string& title) override { items[item].title = title; }
    void setSymbol(MenuItem item, const std::string& symbol) override {
        items[item].symbol = symbol;
    }
    void setEnabled(MenuItem item, bool enabled) override { items[item].enabled = enabled; }
    void setHidden(MenuItem item, bool hidden) override { items[item].hidden = hidden; }
    void updateStatusItemAppearance(bool connected) override {
        statusConnected = connected;
        ++appearanceUpdates;
    }

    std::map<MenuItem, Item> items;
    bool statusConnected = false;
    int appearanceUpdates = 0;
};

}  // namespace kova::test
