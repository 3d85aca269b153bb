// What the main window does with the user's clicks, drags, taps and typing.
#include <QMenu>

#include "core/Localization.h"
#include "ui/Appearance.h"
#include "ui/ExitMark.h"
#include "ui/MainWindow.h"
#include "ui/QtText.h"
#include "ui/ServerPicker.h"
#include "ui/Symbols.h"

namespace kova {

namespace {

// A drag of more than this many points counts as a drag rather than a click.
constexpr double kDragThreshold = 10.0;

}  // namespace

// Decides by the controller's state and not by how the switch looks, so a click while still
// connecting disconnects.
void MainWindow::toggleAction() {
    if (!toggleEnabled_) return;
    if (uiMode_ == UIMode::Server) {
        serverToggleAction();
        return;
    }
    if (actions_.connectionState() != ConnectionState::Disconnected) {
        // The switch moves before the controller is asked. updateServiceState paints the real
        // state later, and if that happens inside the call its result still comes last.
        setKnob(false, true);
        setTrack(kova_connectingYellow(), true);
        actions_.disconnect();
    } else {
        setKnob(true, true);
        setTrack(kova_connectingYellow(), true);
        actions_.connect();
    }
}

void MainWindow::toggleDragged(double dx) {
    if (!toggleEnabled_) return;
    if (uiMode_ == UIMode::Server) {
        serverToggleAction();
        return;
    }
    const bool disconnected = actions_.connectionState() == ConnectionState::Disconnected;
    // A long drag counts only towards the other position. While disconnected, 25 connects and -25
    // does nothing; while connected it is the reverse. Exactly 10 is still a click. In server mode
    // the distance is not looked at.
    if (disconnected ? dx > kDragThreshold : dx < -kDragThreshold) {
        toggleAction();
    } else if (std::abs(dx) <= kDragThreshold) {
        // A short drag counts as a click.
        toggleAction();
    }
}

// `onlyIn` names the one profile state in which this label's mark is active; in others the click
// is ignored. The position is made relative to the contents area before it is compared with the
// text.
void MainWindow::labelClicked(ClickableLabel& label, ProfileState onlyIn, QPoint position) {
    if (profileState_ != onlyIn) return;
    const double x = position.x() - label.contentsRect().left();
    if (clickHitsExitMark(label.text(), label.font(), x)) exitModeClicked();
}

// Serves the exit marks and the menu's Log Out. An account goes through requestLogout, which is
// left to deal with the connection; the other states disconnect first and then leave the profile.
void MainWindow::exitModeClicked() {
    emailField_->clear();
    passwordField_->clear();
    clearMessage();
    if (profileState_ == ProfileState::Account) {
        actions_.requestLogout();
        return;
    }
    if (actions_.connectionState() != ConnectionState::Disconnected) actions_.disconnect();
    actions_.exitTestMode();
}

void MainWindow::loginClicked() {
    // Only spaces and tabs are trimmed from the e-mail; the password is taken as typed.
    std::string trimmed = emailField_->text().toStdString();
    const auto first = trimmed.find_first_not_of(" \t");
    const auto last = trimmed.find_last_not_of(" \t");
    trimmed = first == std::string::npos ? "" : trimmed.substr(first, last - first + 1);
    const std::string password = passwordField_->text().toStdString();
    if (trimmed.empty() || password.empty()) {
        setMessageText(L("Please enter email and password"), MessageKind::Red);
        return;
    }
    // Locked until the completion runs, so a second login cannot be started from the form.
    // performLogin must therefore call the completion on failure too, or the form stays locked.
    loginButton_->setEnabled(false);
    emailField_->setEnabled(false);
    passwordField_->setEnabled(false);
    clearMessage();
    spinner_->start();
    actions_.performLogin(
        trimmed, password,
        [this, alive = std::weak_ptr<int>(alive_)](bool ok, std::optional<std::string> message) {
            // The completion may come on another thread, and widgets may be touched only on the
            // main one, so the work is handed to the queue.
            queue_.runOrPost([this, alive, ok, message = std::move(message)] {
                if (!alive.lock()) return;
                spinner_->stop();
                // The fields are unlocked before the outcome is looked at: both outcomes need it,
                // and a disabled password field could not take the focus given below.
                loginButton_->setEnabled(true);
                emailField_->setEnabled(true);
                passwordField_->setEnabled(true);
                if (ok) {
                    emailField_->clear();
                    passwordField_->clear();
                    clearMessage();
                } else {
                    setMessageText(message && !message->empty() ? *message : L("Login failed"),
                                   MessageKind::Red);
                    passwordField_->setFocus();
                }
            });
        });
}

// Five taps load the test profile. The limit applies to the gap between neighbouring taps, not to
// the whole series; a longer gap makes the current tap the first of a new series. The count
// returns to 0 after loading.
void MainWindow::logoTapped() {
    if (profileState_ == ProfileState::Testing) return;
    const SteadyTime now = queue_.now();
    if (lastLogoTapTime_ && now - *lastLogoTapTime_ <= secondsToDuration(kTapInterval)) {
        ++logoTapCount_;
    } else {
        logoTapCount_ = 1;
    }
    lastLogoTapTime_ = now;
    if (logoTapCount_ >= 5) {
        logoTapCount_ = 0;
        actions_.loadTestProfile();
    }
}

void MainWindow::serverButtonClicked() {
    if (uiMode_ == UIMode::Server) {
        actions_.showPersonalServer();
        return;
    }
    // Comes before the check for an empty list, so a click with no servers yet can still set off a
    // download.
    actions_.refreshDirectoryIfStale();
    if (availableServers_.empty()) return;
    if (!picker_) {
        picker_ = new ServerPicker(this);
        const std::weak_ptr<int> alive = alive_;
        picker_->setOnSelect([this, alive](const ServerRecord& server) {
            if (alive.lock()) serverPicked(server);
        });
        picker_->setOnRefresh([this, alive] {
            if (alive.lock()) actions_.refreshServersRequested();
        });
    }
    // The picker is made on first use, and the status updates before that reached just the fields.
    // Its origin line is therefore set from them at each opening.
    if (importedFileName_) {
        picker_->setImportedFrom(*importedFileName_, importedDate_);
    } else {
        picker_->setUpdatedAt(directoryUpdatedAt_, directoryRefreshing_);
    }
    picker_->showRelativeToView(serverButton_, availableServers_, selectedServerId_);
}

void MainWindow::serverPicked(const ServerRecord& server) {
    if (server->censored && !actions_.boolDefault(kCensoredWarningDismissedKey)) {
        std::string title = L("Censored Warning Title");
        // When L returns the key itself there is no translation, and the English text is used
        // instead. The message below is handled the same way.
        if (title == "Censored Warning Title") title = "This country censors traffic";
        std::string text = L("Censored Warning Message");
        if (text == "Censored Warning Message") {
            text =
                "Traffic through servers in this country may be watched or filtered. "
                "Connect anyway?";
        }
        AlertSpec alert;
        alert.title = title;
        alert.text = text;
        alert.style = AlertStyle::Informational;
        alert.buttons = {L("OK"), L("Cancel")};
        alert.suppressionText = L("Don't ask again");
        const AlertResponse response = alerts_.runModalInFront(alert);
        // The tick is saved before the button is examined, so it also holds after Cancel. Button 0
        // is OK, the first in the list above; another answer leaves the selection as it was.
        if (response.suppressionChecked)
            actions_.setBoolDefault(kCensoredWarningDismissedKey, true);
        if (response.button != 0) return;
    }
    // Set here at once, because the button title is built from it and should not wait for
    // updateAvailableServers to report the choice.
    selectedServerId_ = server->id;
    updateServerButtonTitle();
    actions_.selectServer(server);
    // An imported profile gets its name shown and no automatic connection. Otherwise picking a
    // server connects when disconnected; with a connection in place, selectServer alone is called.
    if (profileState_ == ProfileState::Imported) {
        showImportedProfile(importedFileName_.value_or(""), server);
    } else if (actions_.connectionState() == ConnectionState::Disconnected && server.reach != 3) {
        actions_.connect();
    }
}

// Built anew at each opening, so its items match the profile state and mode of that moment.
std::unique_ptr<QMenu> MainWindow::buildMainMenu() {
    auto menu = std::make_unique<QMenu>();
    // Returns the item so that a shortcut or enabled state can be chained on. With the menu as the
    // connection's context, the actions are disconnected when it is destroyed. A symbol without an
    // icon, as with the empty name, leaves the item bare.
    const auto add = [&menu](const std::string& title, const char* symbol, auto action) {
        QAction* item = menu->addAction(commandText(title));
        if (const QIcon icon = symbolIcon(symbol); !icon.isNull()) item->setIcon(icon);
        QObject::connect(item, &QAction::triggered, menu.get(), action);
        return item;
    };
    if (profileState_ == ProfileState::Account) {
        add(L("Log Out"), "rectangle.portrait.and.arrow.right", [this] { exitModeClicked(); });
        menu->addSeparator();
    }
    add(L("Settings"), "gearshape", [this] {
        actions_.showSettings();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    add(L("Check for Updates"), "arrow.triangle.2.circlepath",
        [this] { actions_.checkForUpdatesManual(); });
    add(L("My Account"), "person.crop.circle", [this] {
        actions_.openMyAccount();
    })->setEnabled(profileState_ == ProfileState::Account);
    add(L("View Log"), "doc.text", [this] {
        showLogPanel();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    if (profileState_ == ProfileState::Testing || profileState_ == ProfileState::Account) {
        const bool client = uiMode_ == UIMode::Client;
        // The mode is captured by value: the action asks for the mode its title promised, even if
        // the mode changes while the menu is open.
        add(client ? L("Personal Server Mode") : L("VPN Client Mode"),
            client ? "desktopcomputer" : "globe",
            [this, client] { actions_.requestUIMode(client ? UIMode::Server : UIMode::Client); });
    }
    menu->addSeparator();
    add(L("About KOVA"), "info.circle", [this] { actions_.showAbout(); });
    menu->addSeparator();
    add(L("Close"), "", [this] { close(); });
    if (!options_.trayAvailable) add(L("Quit"), "", [this] { actions_.quitApp(); });
    KOVAApplyMenuFont(menu.get());
    return menu;
}

std::unique_ptr<QMenu> MainWindow::buildOptionsMenu() {
    auto menu = std::make_unique<QMenu>();
    QObject::connect(menu->addAction(commandText(L("Sign up"))), &QAction::triggered, menu.get(),
                     [this] { actions_.openURL(actions_.siteURL() + "/register.php"); });
    QObject::connect(menu->addAction(commandText(L("Forgot password"))), &QAction::triggered,
                     menu.get(),
                     [this] { actions_.openURL(actions_.siteURL() + "/forgot-password.php"); });
    menu->addSeparator();
    QObject::connect(menu->addAction(commandText(L("Import Profile"))), &QAction::triggered,
                     menu.get(), [this] { actions_.loadProfileFromFile(); });
    KOVAApplyMenuFont(menu.get());
    return menu;
}

void MainWindow::showMainMenu() {
    auto menu = buildMainMenu();
    // exec returns once the menu has closed, so the local pointer keeps it alive for as long as it
    // is shown. It opens at the button's lower left corner; the options menu opens at its button's
    // upper right.
    menu->exec(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
}

void MainWindow::showOptionsMenu() {
    auto menu = buildOptionsMenu();
    menu->exec(optionsButton_->mapToGlobal(QPoint(optionsButton_->width(), 0)));
}

}  // namespace kova
