/*
 * Joins the application controller to Qt and drives the desktop program from launch to exit.
 * Construction brings up the QApplication, then the tray if the system has one, then the
 * application menu. `run` makes the action object, wires the menus and the quit signals, launches
 * the controller, and stays in the event loop. The main-window factory depends on that order: it
 * gives nothing until `run` has made the actions. On the way out, the tour and the settings window
 * go before `run` returns, since they use objects that others own.
 */
#include "ui/QtDesktopShell.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <iostream>

#include "api/DeviceIdentity.h"
#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "kova/BuildSettings.h"
#include "ui/AboutBox.h"
#include "ui/AppDelegateActions.h"
#include "ui/AppMenu.h"
#include "ui/FontWarmUp.h"
#include "ui/MainWindow.h"
#include "ui/PersonalServerTour.h"
#include "ui/QtAlertPresenter.h"
#include "ui/QtFileChooser.h"
#include "ui/QtMainQueue.h"
#include "ui/QtUrlOpener.h"
#include "ui/ScreenshotTour.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusMenuFanOut.h"
#include "ui/TrayStatusMenu.h"

namespace kova {

namespace {

// A variable that is set but empty counts as not set.
bool environmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// SIGTERM and SIGINT (the session ending, Ctrl-C) quit through the event loop, so
// that the controller and the windows are torn down as on "Quit".
int signalPipe[2] = {-1, -1};

// Runs in signal context, where little more than a plain `write` is allowed: no Qt, no allocation,
// no locks. The byte wakes the notifier made in quitOnSignals, and the real work happens in the
// event loop. A failed write could not be handled here, so its result is dropped.
void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// The closures it hands out capture the controller, the shell or both without owning them, so both
// must live as long as a menu or window can still call back.
class QtDesktopShell final : public DesktopShell {
  public:
    QtDesktopShell(int& argc, char** argv, SystemLog& log)
        : application_(argc, argv), log_(log), urlOpener_(log) {
        QApplication::setApplicationName(QStringLiteral("KOVA"));
        QApplication::setDesktopFileName(QStringLiteral("net.kova.KOVA"));
        // The tray keeps the program running with its window closed; without a tray the
        // window closes through quitApp.
        QApplication::setQuitOnLastWindowClosed(false);
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            // The tray draws its "VPN" text at once.
            fonts_.wait();
            tray_ = std::make_unique<TrayStatusMenu>();
            menus_.add(*tray_);
        }
        // Comes after the tray, because trayAvailable looks at whether `tray_` was made.
        appMenu_ = std::make_unique<AppMenu>(AppMenu::Options{.trayAvailable = trayAvailable()});
        menus_.add(*appMenu_);
    }

    MainQueue& queue() override { return queue_; }
    StatusMenu& statusMenu() override { return menus_; }
    AlertPresenter& alerts() override { return alerts_; }
    UrlOpener* urlOpener() override { return &urlOpener_; }
    FileChooser* fileChooser() override { return &fileChooser_; }
    std::function<void()> terminator() override {
        // Only asks the event loop to end; the teardown after `exec` in `run` still takes place.
        return [] { QApplication::quit(); };
    }

    std::function<std::unique_ptr<MainWindowView>()> mainWindowFactory() override {
        return [this]() -> std::unique_ptr<MainWindowView> {
            // The window needs the actions, which exist only once `run` has begun. A call before
            // that gets null.
            if (!actions_) return nullptr;
            fonts_.wait();
            auto window = std::make_unique<MainWindow>(
                *actions_, queue_, alerts_, MainWindow::Options{.trayAvailable = trayAvailable()});
            window->setApplicationMenu(*appMenu_);
            return window;
        };
    }

    int run(AppDelegate& app, const HeadlessOptions& options,
            const ShellServices& services) override {
        // Made before the menus are wired and the controller is launched, as their closures and
        // the window factory dereference it. The closures keep their own copy of `services`, while
        // the controller is held by reference.
        actions_ = std::make_unique<AppDelegateActions>(
            app, urlOpener_,
            AppDelegateActions::Hooks{
                .siteURL = services.siteURL,
                .showAbout = [this, &app, services] { showAbout(app, services); },
                .showSettings = [this, &app, services] { showSettings(app, services); },
            });
        // The personal-server window opens once the composition root gives the agent.
        actions_->setPersonalServer(services.personalServer);
        if (tray_) {
            tray_->setup(StatusMenuActions{
                .showDetails = [&app] { app.showDetails(); },
                .toggleConnection = [&app] { app.toggleConnection(); },
                .showSettings = [this] { actions_->showSettings(); },
                .checkForUpdatesManual = [&app] { app.checkForUpdatesManual(); },
                .openMyAccount = [&app] { app.openMyAccount(); },
                .showLog = [&app] { app.showLog(); },
                .toggleUIMode = [&app] { app.toggleUIMode(); },
                .showAbout = [this, &app, services] { showAbout(app, services); },
                .quitApp = [&app] { app.quitApp(); },
            });
            // Sets the icon from the current state, since no change of state may come for a while.
            tray_->updateStatusItemAppearance(app.connectionState == ConnectionState::Connected);
        }
        appMenu_->setup(AppMenuActions{
            .showDetails = [&app] { app.showDetails(); },
            .toggleConnection = [&app] { app.toggleConnection(); },
            .loginMenuAction = [&app] { app.loginMenuAction(); },
            .showSettings = [this] { actions_->showSettings(); },
            .checkForUpdatesManual = [&app] { app.checkForUpdatesManual(); },
            .showLog = [&app] { app.showLog(); },
            .showAbout = [this, &app, services] { showAbout(app, services); },
            .closeMainWindow = [&app] { app.closeMainWindow(); },
        });
        // Before the launch, so that a signal arriving during it is not lost: its byte waits in
        // the socket until the event loop runs.
        quitOnSignals(app);
        // The code below looks up the controller's main window, so it has to follow the launch.
        // Each lookup copes with there being no window, or one of another type, as the cast then
        // gives null.
        app.applicationDidFinishLaunching();
        // The main window's server mode follows the agent's change announcements.
        struct HostObserver {
            // Takes the observer off on every way out of `run`, including the early return when
            // the tour cannot start. Its callback refers to the controller, so it must not stay
            // registered with the agent after the run.
            PersonalServerControls* server;
            std::uint64_t id;
            ~HostObserver() {
                if (server) server->removeChangeObserver(id);
            }
        } hostObserver{services.personalServer, 0};
        if (services.personalServer) {
            // Looks the window up at each announcement instead of keeping a pointer that could
            // outlive it.
            hostObserver.id = services.personalServer->addChangeObserver([&app] {
                if (auto* window = dynamic_cast<MainWindow*>(app.mainWindow())) {
                    window->hostDidChange();
                }
            });
        }
        if (auto* window = dynamic_cast<MainWindow*>(app.mainWindow())) {
            // Set on the window that exists now; a window made later would not carry this
            // callback.
            window->onVisibilityChanged = [&app](bool) { app.handleOcclusionStateChange(); };
        }
        const std::string started =
            std::string("Desktop started on the ") + QApplication::platformName().toStdString() +
            " platform, " +
            (trayAvailable() ? "with a system tray"
                             : "no system tray: the window stays the way in");
        // Said once the window's first frame is drawn: the start as the user sees it.
        afterFirstFrame(dynamic_cast<QWidget*>(app.mainWindow()),
                        [&app, started] { app.appendLog(started); });
        auto* window = dynamic_cast<MainWindow*>(app.mainWindow());
        // Stays empty unless there is a window and both an email and a password were given; the
        // code below tests it for that.
        std::function<void()> signIn;
        if (window && options.email && options.password)
            signIn = windowSignIn(app, *window, options);
        // Made and destroyed here: the window it watches belongs to the controller.
        std::unique_ptr<PersonalServerTour> serverTour;
        // Declared after `serverTour` so that it is destroyed first on the early return: it holds
        // a closure that refers to `serverTour`.
        std::unique_ptr<ScreenshotTour> tour;
        if (window && options.screenshotTour) {
            // The tour's status becomes the process's exit code, by way of `QApplication::exit`
            // and the return value of `exec` below.
            auto finish = [&app](int status) {
                // The tunnel is asked down first, as on any quit.
                app.applicationShouldTerminate([status] { QApplication::exit(status); });
            };
            tour = std::make_unique<ScreenshotTour>(*window, queue_, *options.screenshotTour,
                                                    std::cout, finish);
            tour->alsoOpenSettings(
                [this, &app, services] { return settingsWindow(app, services); });
            if (PersonalServerControls* agent = services.personalServer) {
                // The second tour is made only when this is called. It is stored in the local of
                // `run`, not in the closure, so it lives on after the call returns.
                tour->setFollowingWalk([this, agent, &serverTour](auto save, auto done) {
                    serverTour = std::make_unique<PersonalServerTour>(
                        *agent, queue_, std::cout,
                        PersonalServerTour::Steps{
                            .open =
                                [this] {
                                    actions_->showPersonalServer();
                                    return actions_->personalServerWindow();
                                },
                            .save = std::move(save),
                            .done = std::move(done),
                        });
                    serverTour->start();
                });
            }
            // `signIn` may be empty here. An error means the tour did not begin, so the event loop
            // is never entered and the process reports 1.
            if (auto error = tour->start(signIn)) {
                std::cerr << "kova: --screenshot-tour: " << *error << "\n";
                return 1;
            }
        } else if (signIn) {
            // Queued rather than called, so the form is filled in from the running event loop.
            queue_.post(signIn);
        }
        // Blocks until something quits. `QApplication::quit` gives 0, `exit(status)` gives that
        // status.
        const int status = QApplication::exec();
        // Ends the tour while the window it works on and the closures' targets still exist.
        tour.reset();
        // Before the objects they show or edit, which the composition root ends after
        // the run.
        settings_.reset();
        // The actions object outlives this call, so it must let go of the agent now.
        actions_->setPersonalServer(nullptr);
        return status;
    }

  private:
    // The tray is made in the constructor or not at all, so the answer stays the same for the
    // whole run.
    bool trayAvailable() const { return tray_ != nullptr; }

    // Signs in through the window's form, as if the user had typed the account given
    // on the command line (--window --email): the form shows the spinner and the
    // outcome as it does for typed input.
    std::function<void()> windowSignIn(AppDelegate& app, MainWindow& window,
                                       const HeadlessOptions& options) {
        // Copies the email and password, as the closure runs later. The controller and window are
        // held by reference and must still exist by then.
        return [&app, &window, email = *options.email, password = *options.password] {
            // Checked when the closure runs, not when it is made, so a profile that appeared in
            // the meantime also counts.
            if (window.profileState() != ProfileState::None) {
                app.appendLog("Already signed in; the account given with --email is not used");
                return;
            }
            window.emailField().setText(QString::fromStdString(email));
            window.passwordField().setText(QString::fromStdString(password));
            window.loginClicked();
        };
    }

    // Runs `then` once `window` has painted (and flushed) its first frame; at once
    // without a visible window.
    static void afterFirstFrame(QWidget* window, std::function<void()> then) {
        // An event filter that fires once. The window is its parent, so if no paint ever comes, it
        // is deleted with the window and `then` does not run.
        class FirstPaint final : public QObject {
          public:
            FirstPaint(QObject* window, std::function<void()> then)
                : QObject(window), then_(std::move(then)) {}
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Paint && then_) {
                    // The filter sees the event before the widget has handled it. A zero timer
                    // puts `then` off until control is back in the event loop, after this paint.
                    QTimer::singleShot(0, [then = std::move(then_)] { then(); });
                    // A moved-from function has no defined content, and deleteLater acts only
                    // later. Clearing it keeps a second paint in between from scheduling again.
                    then_ = nullptr;
                    deleteLater();
                }
                // Lets the paint go on to the window; returning true would swallow it.
                return false;
            }

          private:
            std::function<void()> then_;
        };
        if (!window || !window->isVisible()) {
            then();
            return;
        }
        window->installEventFilter(new FirstPaint(window, std::move(then)));
    }

    // Asks the helper and the daemon for their versions, then shows the box on the
    // main queue.
    void showAbout(AppDelegate& app, const ShellServices& services) {
        AboutFacts facts;
        facts.appVersion = std::string(build::kAppVersion);
        facts.buildNumber = std::string(build::kBuildNumber);
        // Services that were not supplied leave their fact empty, and the box is still shown.
        facts.apiBaseURL = services.apiBaseURL ? services.apiBaseURL() : "";
        facts.devApiHost = std::string(build::kDevApiHost);
        facts.deviceId = services.deviceIdentity ? services.deviceIdentity->deviceId() : "";
        // Stays an empty function when the controller has no helper client.
        InstalledVersionProvider helperVersion;
        if (HelperClient* helper = app.helperClient()) {
            helperVersion = [helper](std::function<void(std::optional<std::string>)> reply) {
                // Passes on the version alone and drops the flag that comes with it. The client is
                // held by plain pointer, so it must live until the answer arrives.
                helper->checkHelperVersionWithCompletion(
                    [reply](bool, std::optional<std::string> version) { reply(version); });
            };
        }
        collectInstalledVersions(
            std::move(facts), helperVersion, services.daemonVersion,
            [this](const AboutFacts& known) {
                // The answers may come in on another thread, while a message box may be run only
                // on the main one. `known` is copied, as the reference need not last until the
                // queued call.
                queue_.runOrPost([this, known] { alerts_.runModalInFront(aboutAlert(known)); });
            });
    }

    // The settings window, made on its first show and kept.
    SettingsWindowController* settingsWindow(AppDelegate& app, const ShellServices& services) {
        // All three services are needed. With one missing the result is null, and the next call
        // tries again. The shell keeps ownership; callers only borrow the pointer.
        if (!settings_ && services.splitLists && services.localNetwork && services.loginItem) {
            fonts_.wait();
            // The window works on lists and ports owned outside the shell, which is why `run`
            // drops it before returning.
            settings_ = std::make_unique<SettingsWindowController>(SettingsWindowPorts{
                .defaults = app.defaults(),
                .lists = *services.splitLists,
                .localNetwork = *services.localNetwork,
                .loginItem = *services.loginItem,
                .alerts = alerts_,
                .loadProfileFromFile = [&app] { app.loadProfileFromFile(); },
            });
        }
        return settings_.get();
    }

    void showSettings(AppDelegate& app, const ShellServices& services) {
        if (SettingsWindowController* window = settingsWindow(app, services)) {
            window->showWindow();
        } else {
            app.appendLog("The settings window is not available in this build");
        }
    }

    void quitOnSignals(AppDelegate& app) {
        // The handler writes to this pair, so the pair must exist before the handlers are
        // installed. If it cannot be made, SIGTERM and SIGINT keep their default action and end
        // the process at once. Close-on-exec keeps child processes from inheriting the sockets.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
        signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [&app] {
            char byte = 0;
            // Takes one byte for each wake-up. Left unread, it would make the notifier fire over
            // and over; a second signal's byte simply brings another wake-up.
            [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
            // The session is ending: no questions, but the tunnel is asked to go down.
            app.applicationShouldTerminate([] { QApplication::quit(); });
        });
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        // Lets system calls interrupted by the signal resume, where the kernel supports it,
        // instead of failing with EINTR in unrelated code.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    // First: loads while the QApplication and the controller are made.
    FontWarmUp fonts_;
    // Members are destroyed in reverse order, so the Qt objects declared below go while the
    // application still exists. Keep them after it.
    QApplication application_;
    SystemLog& log_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    QtMainQueue queue_;
    // The tray and the application menu come before `menus_`, which is destroyed first and so
    // never outlasts the menus added to it.
    std::unique_ptr<TrayStatusMenu> tray_;
    std::unique_ptr<AppMenu> appMenu_;
    // The controller's menu items, in the tray's menu and the application menu.
    StatusMenuFanOut menus_;
    QtAlertPresenter alerts_;
    QtUrlOpener urlOpener_;
    QtFileChooser fileChooser_;
    // Declared after the URL opener and the alerts, which the actions and the settings window use,
    // so both go before them.
    std::unique_ptr<AppDelegateActions> actions_;
    std::unique_ptr<SettingsWindowController> settings_;
};

}  // namespace

// Tells only whether a display is named, not whether it answers. QT_QPA_PLATFORM counts too, so a
// platform such as "offscreen" works with no display server. Worth asking before making the shell,
// since QApplication aborts the process when no platform plugin can start.
bool desktopDisplayAvailable() {
    return environmentSet("DISPLAY") || environmentSet("WAYLAND_DISPLAY") ||
           environmentSet("QT_QPA_PLATFORM");
}

// QApplication keeps a reference to `argc` and the `argv` pointer, so both must outlive the shell.
// One shell at a time: Qt allows a single application object, and the signal sockets are shared by
// the whole process.
std::unique_ptr<DesktopShell> makeDesktopShell(int& argc, char** argv, SystemLog& log) {
    return std::make_unique<QtDesktopShell>(argc, argv, log);
}

}  // namespace kova
