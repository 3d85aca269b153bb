// The application's main menu: "KOVA", "Edit" and "Window", shown as the main window's
// menu bar. Its commands go to the controller; Edit acts on the focused text field and
// Window on the active window. The controller keeps "Connect" and the login item (tag
// 999) current through StatusMenu, as it does the tray's menu. Main thread only.
#pragma once

#include <QMenu>
#include <QPointer>
#include <functional>
#include <vector>

#include "app/StatusMenu.h"

class QMenuBar;

namespace kova {

// The controller's commands behind the "KOVA" menu.
struct AppMenuActions {
    std::function<void()> showDetails;
    std::function<void()> toggleConnection;
    std::function<void()> loginMenuAction;
    std::function<void()> showSettings;
    std::function<void()> checkForUpdatesManual;
    std::function<void()> showLog;
    std::function<void()> showAbout;
    std::function<void()> closeMainWindow;
};

// What the Edit menu asks of the focused text field.
enum class EditCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

class AppMenu final : public StatusMenu {
  public:
    // The login item's tag.
    static constexpr int kLoginItemTag = 999;

    struct Options {
        // Without a tray a hidden window could not be found again: "Hide KOVA"
        // minimises instead.
        bool trayAvailable = true;
    };

    explicit AppMenu(Options options);
    ~AppMenu() override;

    // Builds the three menus with `actions` (setupAppMenu).
    void setup(AppMenuActions actions);
    // A menu bar holding the three menus, owned by `window` (which shows it on top).
    QMenuBar* createMenuBar(QWidget* window);

    void setTitle(MenuItem item, const std::string& title) override;
    void setSymbol(MenuItem item, const std::string& symbol) override;
    void setEnabled(MenuItem item, bool enabled) override;
    void setHidden(MenuItem item, bool hidden) override;
    void updateStatusItemAppearance(bool) override {}

    QMenu& applicationMenu() { return application_; }
    QMenu& editMenu() { return edit_; }
    QMenu& windowMenu() { return window_; }
    // The item with the given tag in the application menu, or none.
    QAction* itemWithTag(int tag);

    // The Edit menu's commands on the focused widget; false when no text field has the
    // focus.
    static bool editFocused(EditCommand command);
    // "Hide KOVA" and "Show All".
    void hideApplication();
    void showAll();

  private:
    QAction* item(MenuItem item);

    Options options_;
    AppMenuActions actions_;
    QMenu application_;
    QMenu edit_;
    QMenu window_;
    QAction* connect_ = nullptr;
    QAction* loginLogout_ = nullptr;
    // The windows "Hide KOVA" hid, for "Show All".
    std::vector<QPointer<QWidget>> hidden_;
};

}  // namespace kova
