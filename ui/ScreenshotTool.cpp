// kova-screenshots: renders each screen of the main window and of the personal-server
// window offscreen and writes PNG files, printing where they are:
//   kova-screenshots [--language LANG] [FOLDER]
//   kova-screenshots --whole-display FILE   (the whole X display in DISPLAY, tray included)
// Without FOLDER the files go to a new folder under $TMPDIR (or /tmp), never into the
// source tree. The screens are driven with made-up states; nothing connects anywhere.
// --language shows them in that interface language ("ru", "en"), as the "Language"
// preference does at start, whatever the environment's.
#include <QApplication>
#include <QDir>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <cstdio>

#include "core/CatalogueFolder.h"
#include "core/Localization.h"
#include "core/VirtualMainQueue.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/ServerRecordReader.h"
#include "split_tunnel/LanguageSetting.h"
#include "ui/AppMenu.h"
#include "ui/LogPanel.h"
#include "ui/MainWindow.h"
#include "ui/PersonalServerPictures.h"
#include "ui/PickerRow.h"
#include "ui/ServerPicker.h"
#include "ui/WindowPicture.h"

namespace {

using namespace kova;

// A controller that answers with fixed states and does nothing.
class DemoActions final : public MainWindowActions {
  public:
    // main() sets these before the matching window update, so that a window that asks back gets
    // the same state it has just been told.
    ConnectionState state = ConnectionState::Disconnected;
    PersonalServerStatus server;

    ConnectionState connectionState() const override { return state; }
    void connect() override {}
    void disconnect() override {}
    void performLogin(const std::string&, const std::string&, LoginCompletion) override {}
    void requestLogout() override {}
    void exitTestMode() override {}
    void loadTestProfile() override {}
    void loadProfileFromFile() override {}
    void confirmAndImportURL(const std::string&) override {}
    void selectServer(const ServerRecord&) override {}
    void refreshDirectoryIfStale() override {}
    void refreshServersRequested() override {}
    void showSettings() override {}
    void openMyAccount() override {}
    void checkForUpdatesManual() override {}
    void showAbout() override {}
    void requestUIMode(UIMode) override {}
    void showPersonalServer() override {}
    void quitApp() override {}
    std::optional<std::string> userEmail() const override { return "demo@kova.test"; }
    std::optional<std::string> storedEmail() const override { return "demo@kova.test"; }
    std::optional<std::string> storedPassword() const override { return std::nullopt; }
    std::string siteURL() const override { return "https://kova.test"; }
    void openURL(const std::string&) override {}
    bool boolDefault(const std::string&) const override { return false; }
    void setBoolDefault(const std::string&, bool) override {}
    PersonalServerStatus personalServerStatus() const override { return server; }
    void startPersonalServer() override {}
    void stopPersonalServer() override {}
    void refreshPersonalServerStatus() override {}
};

// Answers at once with a default AlertResponse: a real modal box would wait offscreen for a click
// that nobody makes.
class NoAlerts final : public AlertPresenter {
  public:
    AlertResponse runModalInFront(const AlertSpec&) override { return {}; }
};

// The JSON holds what describes a server; the measured values (round trip, access, reach) are
// filled in afterwards.
ServerList demoServers() {
    ServerList servers = serverListFromJson(Json::parse(R"([
        {"id": 101, "name": "Home", "host": "203.0.113.10", "personal": true, "country": "de"},
        {"id": 1, "host": "198.51.100.1", "country": "nl", "load": 23},
        {"id": 2, "host": "198.51.100.2", "country": "se", "load": 64},
        {"id": 3, "host": "198.51.100.3", "country": "jp", "load": 91, "censored": true},
        {"id": 4, "host": "198.51.100.4", "country": "us", "load": 12}
    ])"));
    // The two arrays run in parallel and are matched by position in the list: the first server
    // takes 12 and Good, the fifth -1 and Unreachable.
    const std::int64_t rtts[] = {12, 38, 52, 210, -1};
    const AccessClass access[] = {AccessClass::Good, AccessClass::Good, AccessClass::Fair,
                                  AccessClass::Weak, AccessClass::Unreachable};
    // Both bounds count: a list shorter than five stays in range, and a longer one leaves its
    // extra servers unmeasured instead of reading past the arrays.
    for (std::size_t i = 0; i < servers.size() && i < 5; ++i) {
        servers[i].rtt = rtts[i];
        servers[i].access = access[i];
        servers[i].reach = access[i] == AccessClass::Unreachable ? 3 : 1;
    }
    return servers;
}

// The path goes to stdout on success and the complaint to stderr on failure. `name` is Latin-1 and
// has no extension: "4-picker" is written as "4-picker.png".
bool save(const QPixmap& image, const QDir& folder, const char* name) {
    const QString path = folder.filePath(QString::fromLatin1(name) + ".png");
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "kova-screenshots: cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the argument checks because the usage text below goes through L().
    initLocalization(defaultCatalogueDir());
    if (argc == 3 && std::string(argv[1]) == "--whole-display") {
        // Created before the offscreen default further down is set, so Qt picks its platform from
        // the environment and the real display can be grabbed. This branch always returns, so the
        // process does not go on to create a second QApplication.
        QApplication application(argc, argv);
        QScreen* screen = QApplication::primaryScreen();
        // Window 0 means the whole screen to grabWindow(). A missing screen stops the test before
        // it is dereferenced.
        if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
            std::fprintf(stderr, "kova-screenshots: cannot grab the display into %s\n", argv[2]);
            return 1;
        }
        std::printf("%s\n", argv[2]);
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> language;
    // The pair is recognised only in front and is then removed, so that at most a folder should
    // remain: "--language ru out" leaves "out". A lone "--language" stays in the list and is
    // refused below as an option.
    if (args.size() >= 2 && args[0] == "--language") {
        language = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    const bool help = args.size() == 1 && args[0] == "--help";
    // Asking for help prints to stdout and returns 0; a wrong call prints the same text to stderr
    // and returns 2. A single argument that starts with "-" counts as a mistaken option, not as a
    // folder name, and an empty language is refused too.
    if (help || args.size() > 1 || (args.size() == 1 && args[0].starts_with('-')) ||
        (language && language->empty())) {
        std::fputs(L("usage: kova-screenshots [--language LANG] [FOLDER]\n"
                     "  Renders each screen of the main window offscreen into FOLDER (default: a\n"
                     "  new folder under $TMPDIR) as PNG files and prints their paths.\n"
                     "  --language LANG  the interface language, such as ru or en (default: the\n"
                     "                   environment's)\n")
                       .c_str(),
                   help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // Before the application object exists, as at the desktop program's start.
    if (language) applyInterfaceLanguage(*language);
    // A platform already named in the environment wins. QApplication reads the variable while it
    // is constructed, so this has to come first.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QString folderPath;
    if (args.size() == 1) {
        folderPath = QString::fromStdString(args[0]);
        // mkpath() also succeeds when the folder exists, so a second run into it replaces the
        // pictures of the same names.
        if (!QDir().mkpath(folderPath)) {
            std::fprintf(stderr, "kova-screenshots: cannot create %s\n", args[0].c_str());
            return 1;
        }
    } else {
        QTemporaryDir made(QDir::tempPath() + "/kova-screenshots-XXXXXX");
        // Without this the folder would be deleted at the end of this block, before the first
        // picture is written.
        made.setAutoRemove(false);
        if (!made.isValid()) {
            std::fputs("kova-screenshots: cannot create a folder under the temporary folder\n",
                       stderr);
            return 1;
        }
        folderPath = made.path();
    }
    const QDir folder(folderPath);

    // The queue, the actions and the alerts are declared before the window that is given them, so
    // they outlive it. The queue is driven by hand below, through advanceSeconds() and
    // runPending(), and not by real time.
    VirtualMainQueue queue;
    DemoActions actions;
    NoAlerts alerts;
    MainWindow window(actions, queue, alerts, MainWindow::Options{.trayAvailable = true});
    AppMenu appMenu(AppMenu::Options{.trayAvailable = true});
    appMenu.setup({});
    window.setApplicationMenu(appMenu);
    window.show();
    bool ok = true;

    window.updateProfileState(ProfileState::None);
    window.updateServiceState(ConnectionState::Disconnected,
                              {{"error", L("Invalid email or password")}});
    // `&=` calls save() even when `ok` is already false, so one failed write does not keep the
    // later pictures from being taken.
    ok &= save(window.grab(), folder, "1-signed-out-error");

    const ServerList servers = demoServers();
    window.updateProfileState(ProfileState::Account);
    window.updateAvailableServers(servers, std::nullopt);
    window.updateServerSummary(directorySummaryText(servers).value_or(""));
    actions.state = ConnectionState::Connecting;
    window.updateServiceState(ConnectionState::Connecting, {{"retryCount", 2}, {"maxRetries", 5}});
    // Two kinds of work can be pending here: tasks in the virtual queue, run if they fall due
    // within this second, and events in Qt's own queue, delivered by the next line. Both come
    // before the picture.
    queue.advanceSeconds(1);
    application.processEvents();
    ok &= save(settledPicture(window), folder, "2-connecting-retry");

    actions.state = ConnectionState::Connected;
    window.updateServiceState(ConnectionState::Connected, Json::object());
    window.updateConnectedServerInfo(servers[1]);
    // These are 700 and 50 times 1048576, which makes round figures in binary megabytes.
    window.updateTrafficStats(734003200ULL, 52428800ULL);
    ok &= save(settledPicture(window), folder, "3-connected-counters");

    // The picker over the window it drops from, as the user sees it.
    ServerPicker picker(&window);
    picker.setUpdatedAt(std::chrono::system_clock::now(), false);
    // The picker is placed relative to the server button, so the window has to be on show already.
    picker.showRelativeToView(&window.serverButton(), servers, std::nullopt);
    ok &= save(settledPictureWithPopup(window, picker), folder, "4-picker");
    picker.close();

    for (const char* line :
         {"Session restored", "Directory: 5 servers", "Probing 5 servers",
          "Connecting to 198.51.100.1:1194", "Tunnel up; verifying exit", "Connected"}) {
        window.appendLog(line);
    }
    // Runs whatever appending the lines has queued, so that it is done before the panel is shown
    // and grabbed.
    queue.runPending();
    window.showLogPanel();
    // Without a panel this picture is skipped, and that does not count as a failure.
    if (LogPanel* panel = window.logPanel()) ok &= save(panel->grab(), folder, "5-log-panel");

    actions.state = ConnectionState::Disconnected;
    // Filled in before updateUIMode(), because the window can ask for personalServerStatus() while
    // it switches.
    actions.server.configured = true;
    actions.server.hostState = HostState::Running;
    actions.server.connectedClients = 2;
    actions.server.publishedIPv4 = "203.0.113.10";
    window.updateUIMode(UIMode::Server);
    ok &= save(settledPicture(window), folder, "6-server-mode");

    // The application menu dropped from the bar, signed in and connected.
    appMenu.setTitle(MenuItem::LoginLogout, L("Logout"));
    // The menu is set by hand and does not follow actions.state, which is Disconnected again by
    // now.
    appMenu.setTitle(MenuItem::Connect, L("Disconnect"));
    appMenu.setEnabled(MenuItem::Connect, true);
    // Activating the first entry of the bar drops its menu, and the event pass after it lets the
    // menu be laid out before it is grabbed. first() needs a bar with at least one action.
    window.menuBar()->setActiveAction(window.menuBar()->actions().first());
    application.processEvents();
    ok &= save(appMenu.applicationMenu().grab(), folder, "7-application-menu");
    // Hidden so that no popup stays open while the personal-server pictures are made.
    appMenu.applicationMenu().hide();

    // The personal-server window on each of its screens.
    for (const PersonalServerPicture& picture : personalServerPictures(queue)) {
        // These names come from the list itself. One that repeated a name used above would replace
        // that file.
        ok &= save(picture.image, folder, picture.name.c_str());
    }

    std::printf("Screenshots are in %s\n", folder.absolutePath().toLocal8Bit().constData());
    // A single failed write is enough for status 1, even though the other pictures and the folder
    // line were still produced.
    return ok ? 0 : 1;
}
