/*
 * Builds the tray icon's menu from a set of callbacks and keeps pointers to the few items that
 * change later. The constructor only prepares the icon; setup stores the callbacks, fills the menu
 * and shows the icon. After that, clicks run from a QAction to the stored callback, while state
 * changes come in through the setters, which find their item by its MenuItem key. Setters called
 * for an item before setup do nothing.
 */
#include "ui/TrayStatusMenu.h"

#include <QApplication>
#include <QPalette>

#include "core/Localization.h"
#include "ui/Appearance.h"
#include "ui/MenuImages.h"
#include "ui/QtText.h"
#include "ui/Symbols.h"

namespace kova {

TrayStatusMenu::TrayStatusMenu() {
    tray_.setToolTip(QStringLiteral("KOVA"));
    updateStatusItemAppearance(false);
}

TrayStatusMenu::~TrayStatusMenu() {
    // Takes the icon out of the tray before the menu it refers to is destroyed with the other
    // members.
    tray_.hide();
}

void TrayStatusMenu::setup(StatusMenuActions actions) {
    // Stored before any item is added, because the click handlers keep pointers to the fields of
    // actions_ and not copies of the callbacks.
    actions_ = std::move(actions);
    // Clearing deletes the actions the menu owns, so the pointers in items_ are stale until the
    // assignments below replace them. An item added to items_ must be reassigned here too.
    menu_.clear();
    const auto add = [this](const std::string& title, const std::string& symbol,
                            std::function<void()>* target) {
        QAction* item = menu_.addAction(commandText(title));
        // An item whose symbol yields no icon stays text only.
        if (const QIcon icon = symbolIcon(symbol); !icon.isNull()) item->setIcon(icon);
        QObject::connect(item, &QAction::triggered, &menu_, [target] {
            // The callback is looked up at click time, and an empty one makes the item do nothing.
            if (*target) (*target)();
        });
        return item;
    };
    add(L("Open"), "", &actions_.showDetails);
    items_[MenuItem::Connect] = add(L("Connect"), "bolt.fill", &actions_.toggleConnection);
    // Connect and My Account start disabled and Personal Server Mode starts hidden, until
    // setEnabled or setHidden says otherwise.
    items_[MenuItem::Connect]->setEnabled(false);
    menu_.addSeparator();
    add(L("Settings"), "gearshape", &actions_.showSettings);
    add(L("Check for Updates"), "arrow.triangle.2.circlepath", &actions_.checkForUpdatesManual);
    items_[MenuItem::Account] = add(L("My Account"), "person.crop.circle", &actions_.openMyAccount);
    items_[MenuItem::Account]->setEnabled(false);
    add(L("View Log"), "doc.text", &actions_.showLog);
    items_[MenuItem::PersonalServer] =
        add(L("Personal Server Mode"), "desktopcomputer", &actions_.toggleUIMode);
    items_[MenuItem::PersonalServer]->setVisible(false);
    menu_.addSeparator();
    add(L("About KOVA"), "info.circle", &actions_.showAbout);
    menu_.addSeparator();
    add(L("Quit"), "", &actions_.quitApp);
    KOVAApplyMenuFont(&menu_);
    tray_.setContextMenu(&menu_);
    // A left click opens the window, as "Open" does.
    QObject::connect(&tray_, &QSystemTrayIcon::activated, &menu_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Trigger is the plain click; other reasons, such as the request for the
                         // context menu, are ignored here.
                         if (reason == QSystemTrayIcon::Trigger && actions_.showDetails) {
                             actions_.showDetails();
                         }
                     });
    tray_.show();
}

QAction* TrayStatusMenu::action(MenuItem item) {
    const auto it = items_.find(item);
    // Uses find rather than operator[], which would insert a null entry for an unknown item.
    return it == items_.end() ? nullptr : it->second;
}

void TrayStatusMenu::setTitle(MenuItem item, const std::string& title) {
    if (QAction* a = action(item)) a->setText(commandText(title));
}

void TrayStatusMenu::setSymbol(MenuItem item, const std::string& symbol) {
    if (QAction* a = action(item)) a->setIcon(symbolIcon(symbol));
}

void TrayStatusMenu::setEnabled(MenuItem item, bool enabled) {
    if (QAction* a = action(item)) a->setEnabled(enabled);
}

void TrayStatusMenu::setHidden(MenuItem item, bool hidden) {
    if (QAction* a = action(item)) a->setVisible(!hidden);
}

void TrayStatusMenu::updateStatusItemAppearance(bool connected) {
    connected_ = connected;
    // The palette is read on each call, so a later call picks up a changed desktop colour.
    const QColor idle = QApplication::palette().color(QPalette::ButtonText);
    QIcon icon;
    // Several sizes go into one icon so that the tray can choose a close match instead of scaling
    // a single picture.
    for (int size : {16, 22, 24, 32, 48}) icon.addPixmap(statusItemImage(connected, idle, size));
    tray_.setIcon(icon);
}

}  // namespace kova
