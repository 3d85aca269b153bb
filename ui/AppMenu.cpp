/*
 * Builds three menus once and lets a window's menu bar show them, while the controller changes two
 * of their items later through the StatusMenu setters. Call setup before createMenuBar or the
 * setters are of use: until then the menus are empty and the item pointers null. A chosen item
 * runs either a controller command held in actions_, an edit on the focused text view, or a change
 * to the application's windows. Hiding and showing share the list hidden_, which remembers what to
 * bring back.
 */
#include "ui/AppMenu.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "core/Localization.h"
#include "ui/Appearance.h"
#include "ui/QtText.h"
#include "ui/Symbols.h"

namespace kova {

namespace {

// Text views share the command names but no base class.
template <typename View>
void apply(View& view, EditCommand command, bool readOnly) {
    // Copy and Select All leave the text unchanged, so they are handled before the read-only test;
    // the other four commands come after it.
    switch (command) {
        case EditCommand::Copy:
            view.copy();
            return;
        case EditCommand::SelectAll:
            view.selectAll();
            return;
        default:
            break;
    }
    if (readOnly) return;
    switch (command) {
        case EditCommand::Undo:
            view.undo();
            return;
        case EditCommand::Redo:
            view.redo();
            return;
        case EditCommand::Cut:
            view.cut();
            return;
        case EditCommand::Paste:
            view.paste();
            return;
        default:
            return;
    }
}

}  // namespace

AppMenu::AppMenu(Options options) : options_(options) {}

AppMenu::~AppMenu() = default;

void AppMenu::setup(AppMenuActions actions) {
    actions_ = std::move(actions);
    // Clearing makes a second setup replace the items instead of adding them twice. It deletes the
    // old actions, so connect_ and loginLogout_ are not usable until they are assigned again
    // below.
    application_.clear();
    edit_.clear();
    window_.clear();
    application_.setTitle(QStringLiteral("KOVA"));
    edit_.setTitle(commandText(L("Edit")));
    window_.setTitle(commandText(L("Window")));

    // Adds one item to a menu. An empty symbol or one without an icon leaves the item bare, and an
    // empty action makes choosing it do nothing.
    const auto add = [](QMenu& menu, const std::string& title, QKeySequence keys,
                        const std::string& symbol, std::function<void()> action) {
        QAction* item = menu.addAction(commandText(title));
        item->setShortcut(keys);
        if (const QIcon icon = symbolIcon(symbol); !icon.isNull()) item->setIcon(icon);
        // The menu is the connection's context object, so the connection ends with the menu.
        QObject::connect(item, &QAction::triggered, &menu, [action = std::move(action)] {
            if (action) action();
        });
        return item;
    };
    // The controller's commands are looked up when chosen: setup may run again.
    const auto command = [this](std::function<void()> AppMenuActions::*member) {
        // Keeps the address of the member, not a copy of the function, so the item uses whatever
        // actions_ holds when it is chosen. An unset command is skipped.
        return [this, member] {
            if (actions_.*member) (actions_.*member)();
        };
    };
    const auto ctrl = [](int key) { return QKeySequence(Qt::CTRL | key); };

    QMenu& app = application_;
    add(app, L("Open"), ctrl(Qt::Key_O), "", command(&AppMenuActions::showDetails));
    connect_ = add(app, L("Connect"), {}, "bolt.fill", command(&AppMenuActions::toggleConnection));
    app.addSeparator();
    loginLogout_ = add(app, L("Log Out"), {}, "rectangle.portrait.and.arrow.right",
                       command(&AppMenuActions::loginMenuAction));
    // itemWithTag finds the item by this number, whatever its title says at the time.
    loginLogout_->setData(kLoginItemTag);
    app.addSeparator();
    add(app, L("Settings"), ctrl(Qt::Key_Comma), "gearshape",
        command(&AppMenuActions::showSettings));
    add(app, L("Check for Updates"), ctrl(Qt::Key_U), "arrow.triangle.2.circlepath",
        command(&AppMenuActions::checkForUpdatesManual));
    add(app, L("View Log"), ctrl(Qt::Key_L), "doc.text", command(&AppMenuActions::showLog));
    app.addSeparator();
    add(app, L("About KOVA"), {}, "info.circle", command(&AppMenuActions::showAbout));
    app.addSeparator();
    add(app, L("Hide KOVA"), ctrl(Qt::Key_H), "", [this] { hideApplication(); });
    // A Linux desktop gives no application the means to hide the others.
    add(app, L("Hide Others"), QKeySequence(Qt::ALT | Qt::CTRL | Qt::Key_H), "", {})
        ->setEnabled(false);
    add(app, L("Show All"), {}, "", [this] { showAll(); });
    app.addSeparator();
    add(app, L("Quit KOVA"), ctrl(Qt::Key_Q), "", command(&AppMenuActions::closeMainWindow));

    const auto edit = [&](const std::string& title, QKeySequence keys, EditCommand what) {
        add(edit_, title, keys, "", [what] { editFocused(what); });
    };
    edit(L("Undo"), ctrl(Qt::Key_Z), EditCommand::Undo);
    edit(L("Redo"), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_Z), EditCommand::Redo);
    edit_.addSeparator();
    edit(L("Cut"), ctrl(Qt::Key_X), EditCommand::Cut);
    edit(L("Copy"), ctrl(Qt::Key_C), EditCommand::Copy);
    edit(L("Paste"), ctrl(Qt::Key_V), EditCommand::Paste);
    edit(L("Select All"), ctrl(Qt::Key_A), EditCommand::SelectAll);

    add(window_, L("Minimize"), ctrl(Qt::Key_M), "", [] {
        // There is no active window while another application has the focus; the command then does
        // nothing.
        if (QWidget* active = QApplication::activeWindow()) active->showMinimized();
    });
    add(window_, L("Close"), ctrl(Qt::Key_W), "", [] {
        if (QWidget* active = QApplication::activeWindow()) active->close();
    });

    for (QMenu* menu : {&application_, &edit_, &window_}) KOVAApplyMenuFont(menu);
}

QMenuBar* AppMenu::createMenuBar(QWidget* window) {
    // The window owns the bar as its Qt parent. addMenu does not take over the menus: they stay
    // members of this object, and a second bar would show the same items.
    auto* bar = new QMenuBar(window);
    // The bar belongs to the window on every desktop, never to a global menu host.
    bar->setNativeMenuBar(false);
    for (QMenu* menu : {&application_, &edit_, &window_}) bar->addMenu(menu);
    QFont font = QApplication::font("QMenuBar");
    // The size is set in pixels; the rest of the font stays as Qt gives it for menu bars.
    font.setPixelSize(kFontPointSize);
    bar->setFont(font);
    return bar;
}

QAction* AppMenu::itemWithTag(int tag) {
    for (QAction* action : application_.actions()) {
        // Items without a tag hold an invalid value that converts to 0, so without the first test
        // a search for tag 0 would return an untagged item.
        if (action->data().isValid() && action->data().toInt() == tag) return action;
    }
    return nullptr;
}

// Maps the controller's item names to this menu's actions. The four setters rely on null here to
// ignore items that this menu does not have, and calls made before setup.
QAction* AppMenu::item(MenuItem item) {
    switch (item) {
        case MenuItem::Connect:
            return connect_;
        case MenuItem::LoginLogout:
            return loginLogout_;
        default:
            return nullptr;
    }
}

void AppMenu::setTitle(MenuItem which, const std::string& title) {
    if (QAction* a = item(which)) a->setText(commandText(title));
}

void AppMenu::setSymbol(MenuItem which, const std::string& symbol) {
    if (QAction* a = item(which)) a->setIcon(symbolIcon(symbol));
}

void AppMenu::setEnabled(MenuItem which, bool enabled) {
    if (QAction* a = item(which)) a->setEnabled(enabled);
}

void AppMenu::setHidden(MenuItem which, bool hidden) {
    if (QAction* a = item(which)) a->setVisible(!hidden);
}

// Tries the three kinds of text view in turn; with no focused widget all casts give null and the
// result is false. True means a text view was found, even if it is read-only and left a Cut or
// Paste undone.
bool AppMenu::editFocused(EditCommand command) {
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        apply(*line, command, line->isReadOnly());
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        apply(*plain, command, plain->isReadOnly());
    } else if (auto* rich = qobject_cast<QTextEdit*>(focus)) {
        apply(*rich, command, rich->isReadOnly());
    } else {
        return false;
    }
    return true;
}

void AppMenu::hideApplication() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = widget->windowType();
        // Popups and tooltips are passed over, as is what is already invisible: a second "Hide
        // KOVA" does not list the same hidden window again.
        if (!widget->isVisible() || type == Qt::Popup || type == Qt::ToolTip) continue;
        if (options_.trayAvailable) {
            hidden_.emplace_back(widget);
            widget->hide();
        } else {
            widget->showMinimized();
        }
    }
}

void AppMenu::showAll() {
    for (const QPointer<QWidget>& widget : hidden_) {
        // The pointer turns null if the window was deleted while hidden.
        if (widget) widget->show();
    }
    hidden_.clear();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Qt counts a minimised window as visible, so both tests are needed to find one. This
        // undoes "Hide KOVA" without a tray, and also restores windows the user minimised.
        if (widget->isVisible() && widget->isMinimized()) widget->showNormal();
    }
}

}  // namespace kova
