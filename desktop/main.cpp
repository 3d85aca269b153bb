// Composition root of the desktop application: every process-wide object is made
// here, once, and handed to the controller. The shell decides what the user sees: the
// windowed desktop (ui/), or the run without windows (HeadlessShell) with --headless,
// --email, or when there is no display.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "api/MirroredDownloads.h"
#include "app/ApiDirectoryEndpoints.h"
#include "app/ApiEventSink.h"
#include "app/ApiGeoService.h"
#include "app/ApiSessionEndpoints.h"
#include "app/AppDelegate.h"
#include "app/AppDelegateServerAccount.h"
#include "app/DataFolder.h"
#include "app/HeadlessConsoleLog.h"
#include "app/HeadlessOptions.h"
#include "app/HeadlessShell.h"
#include "app/SettingsStore.h"
#include "app/SplitTunnelPreferences.h"
#include "core/CatalogueFolder.h"
#include "core/Files.h"
#include "core/JsonFileUserDefaults.h"
#include "core/Localization.h"
#include "core/XdgPaths.h"
#include "discovery/BundledResource.h"
#include "discovery/EventReporter.h"
#include "discovery/GetaddrinfoResolver.h"
#include "discovery/ServerProber.h"
#include "discovery/UdpEchoProbe.h"
#include "kova/BuildSettings.h"
#include "personal_server/ApiHomeServerBackend.h"
#include "personal_server/BackgroundWork.h"
#include "personal_server/PersonalServerAgent.h"
#include "personal_server/ServerHelperClient.h"
#include "personal_server/ServerNaming.h"
#include "personal_server/ServerStateLog.h"
#include "personal_server/UPnPHomeRouter.h"
#include "personal_server/UdpPortCheck.h"
#include "personal_server/upnp/UPnPSystemPorts.h"
#include "platform/linux/DesktopHandoff.h"
#include "platform/linux/GetifaddrsNetworkInterfaces.h"
#include "platform/linux/LibsecretStore.h"
#include "platform/linux/LogindSleepMonitor.h"
#include "platform/linux/NetlinkDefaultRouter.h"
#include "platform/linux/NetlinkReachability.h"
#include "platform/linux/SingleInstance.h"
#include "platform/linux/SystemdServiceInstaller.h"
#include "split_tunnel/GetaddrinfoAddressResolver.h"
#include "split_tunnel/LanguageSetting.h"
#include "split_tunnel/LocalNetworkDirectives.h"
#include "split_tunnel/LoginItem.h"
#include "split_tunnel/SplitTunnelLists.h"
#include "updates/ApiUpdateSource.h"
#if KOVA_HAS_UI
#include "ui/QtDesktopShell.h"
#endif

namespace {

// The API client's log lines go to the controller only while it exists.
class LogHandlerScope {
  public:
    LogHandlerScope(kova::APIClient& client, kova::AppDelegate& app) : client_(client) {
        client_.setLogHandler([&app](const std::string& line) { app.appendLog(line); });
    }
    ~LogHandlerScope() { client_.setLogHandler(nullptr); }
    LogHandlerScope(const LogHandlerScope&) = delete;
    LogHandlerScope& operator=(const LogHandlerScope&) = delete;

  private:
    kova::APIClient& client_;
};

// The running program, so that a login item starts the same build; the installed path
// when it cannot be read.
std::string runningExecutablePath() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::string(kova::build::kInstalledAppPath);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// A file named on the command line, as the running instance (whose working folder
// differs) must read it.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::vector<char> buffer(4096);
    if (!::getcwd(buffer.data(), buffer.size())) return path;
    return kova::joinPath(buffer.data(), path);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any text is looked up, the usage included; the "Language" preference is
    // applied below, once the data folder is known to be usable.
    kova::initLocalization(kova::defaultCatalogueDir());
    const auto environment = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto options =
        kova::parseHeadlessArguments(std::vector<std::string>(argv + 1, argv + argc),
                                     environment("KOVA_PASSWORD"), environment("KOVA_API_BASES"));
    if (!options) {
        std::fprintf(stderr, "kova: %s\n%s", options.error().message.c_str(),
                     kova::L(kova::kHeadlessUsage).c_str());
        return 2;
    }
    if (options.value().help) {
        std::fputs(kova::L(kova::kHeadlessUsage).c_str(), stdout);
        return 0;
    }
    if (options.value().version) {
        std::printf("kova %s build %s\n", std::string(kova::build::kAppVersion).c_str(),
                    std::string(kova::build::kBuildNumber).c_str());
        return 0;
    }

    const std::string dataHome = kova::xdgDataHome();
    if (auto problem =
            kova::dataFolderProblem(kova::SettingsStore(dataHome).applicationSupportDirectory())) {
        std::fprintf(stderr, "kova: %s\n", problem->c_str());
        return 1;
    }

    kova::JsonFileUserDefaults defaults(kova::JsonFileUserDefaults::defaultPath());
    // Before anything shows or logs a text.
    kova::applyLanguageSetting(defaults);
    // The application log is also shown on standard error (see HeadlessConsoleLog).
    auto systemLog = std::make_unique<kova::HeadlessConsoleLog>(
        kova::makeSyslogIfRunning("kova"), options.value().quiet ? nullptr : &std::cerr);

    std::unique_ptr<kova::DesktopShell> shell;
#if KOVA_HAS_UI
    if (options.value().screenshotTour && !kova::desktopDisplayAvailable()) {
        std::fputs(
            "kova: --screenshot-tour needs a display; without one set QT_QPA_PLATFORM=offscreen\n",
            stderr);
        return 2;
    }
    if (!options.value().headless && !kova::desktopDisplayAvailable()) {
        std::fputs(
            "kova: no display (DISPLAY and WAYLAND_DISPLAY are unset); running without "
            "windows\n",
            stderr);
        options.value().headless = true;
    }
    if (!options.value().headless) shell = kova::makeDesktopShell(argc, argv, *systemLog);
#else
    if (options.value().screenshotTour || options.value().window) {
        std::fputs("kova: this build has no windows (--window, --screenshot-tour)\n", stderr);
        return 2;
    }
#endif
    if (!shell) shell = std::make_unique<kova::HeadlessShell>(std::cout, std::cerr);
    kova::MainQueue& queue = shell->queue();

    // One windowed instance per user session: a second start hands its files (or a
    // "show") to the running one and ends, rather than drive the same helper twice.
    std::vector<std::string> files;
    for (const auto& file : options.value().files) files.push_back(absolutePath(file));
    kova::AppDelegate* running = nullptr;
    std::unique_ptr<kova::InstanceListener> instance;
    if (!options.value().headless) {
        if (auto folder = kova::defaultInstanceFolder()) {
            std::vector<kova::InstanceRequest> requests;
            for (const auto& file : files) requests.push_back(kova::InstanceRequest{file});
            auto claim = kova::claimSingleInstance(
                *folder, requests, queue, [&running](kova::InstanceRequest request) {
                    if (!running) return;
                    if (!request.openFile) {
                        running->showMainWindow();
                    } else if (!running->applicationOpenFile(*request.openFile)) {
                        running->appendLog("Not a profile file: " + *request.openFile);
                    }
                });
            if (!claim) {
                systemLog->write("KOVA: more than one KOVA may run in this session (" +
                                 claim.error().message + ")");
            } else if (claim.value().handedOver) {
                std::fputs("kova: KOVA is already running; handed over to it\n", stderr);
                return 0;
            } else {
                instance = std::move(claim.value().listener);
            }
        }
    }

    // The backend: raced API requests, and a plain session for the IPv4 lookups.
    kova::CurlHttpTransport racedSession(queue);
    kova::CurlHttpTransport plainSession(queue);
    kova::APIClient apiClient(queue, racedSession, *systemLog,
                              options.value().apiBases.empty() ? kova::APIClient::defaultBaseURLs()
                                                               : options.value().apiBases);
    kova::DeviceIdentity deviceIdentity(defaults);
    kova::APIEndpoints endpoints(apiClient, deviceIdentity, plainSession);
    kova::ApiDirectoryEndpoints directoryEndpoints(endpoints);
    kova::ApiEventSink eventSink(endpoints, apiClient);
    kova::ApiGeoService geo(endpoints, apiClient);
    kova::ApiSessionEndpoints sessionEndpoints(endpoints, apiClient);

    // The user's keyring; without a Secret Service the session lasts for this run only.
    kova::LibsecretStore secretStore;
    kova::EventReporter eventReporter(eventSink, *systemLog);
    kova::MirroredDownloads downloads(apiClient);
    kova::ApiUpdateSource updateSource(apiClient, endpoints, downloads);

    // Server probes.
    kova::SystemClock wallClock;
    kova::GetaddrinfoResolver resolver;
    kova::UdpEchoProbe probe(resolver, wallClock);
    kova::ServerProber prober(queue, probe);

    // The VPN helper client and its installer.
    kova::ForkExecRunner commandRunner;
    const std::string helperPath(kova::build::kHelperPath);
    kova::SystemdServiceInstaller serviceInstaller(
        kova::SystemdInstallerOptions{
            kova::installedServiceDefinitions(),
            kova::joinPath(helperPath.substr(0, helperPath.find_last_of('/')),
                           "kova-service-install"),
            [] { return ::geteuid() == 0; }, [] { return kova::systemdIsRunning(); }},
        commandRunner);
    kova::HelperClientSettings helperSettings = kova::HelperClientSettings::installed();
    if (options.value().helperSocket) {
        helperSettings.socketPath = *options.value().helperSocket;
        helperSettings.givenSocket = true;
    }
    kova::HelperClient helperClient(queue, *systemLog, serviceInstaller, helperSettings);

    // The personal-server daemon's client and the same installer.
    kova::ServerHelperClientSettings serverSettings = kova::ServerHelperClientSettings::installed();
    if (options.value().serverSocket) {
        serverSettings.socketPath = *options.value().serverSocket;
        serverSettings.givenSocket = true;
    }
    kova::ServerHelperClient serverClient(queue, *systemLog, defaults, serviceInstaller,
                                          serverSettings);

    // Split tunneling and local network access. The report of unknown domains needs the
    // session token, which the controller holds.
    const kova::AppDelegate* tokenHolder = nullptr;
    kova::GetaddrinfoAddressResolver splitResolver;
    kova::SplitTunnelLists splitLists(kova::SplitTunnelListsPorts{
        .queue = queue,
        .defaults = defaults,
        .resolver = splitResolver,
        .session = plainSession,
        .currentBase = [&apiClient] { return apiClient.baseURL(); },
        .configuredBases = apiClient.baseURLs(),
        .authToken = [&tokenHolder]() -> std::optional<std::string> {
            return tokenHolder ? tokenHolder->authToken : std::nullopt;
        },
    });
    kova::GetifaddrsNetworkInterfaces networkInterfaces;
    kova::NetlinkDefaultRouter defaultRouter;
    kova::LocalNetworkAccess localNetwork(defaults, networkInterfaces, defaultRouter);
    kova::SplitTunnelPreferences splitTunnel(splitLists, localNetwork);

    // The personal-server agent: the daemon's client, the backend, the home router (a
    // fresh mapper per background task) and this machine. The background work is
    // declared after the router's ports so that it stops before they go.
    kova::AppDelegateServerAccount serverAccount;
    kova::upnp::UPnPSystemPorts upnpPorts;
    kova::UPnPHomeRouterFactory homeRouters([&upnpPorts, &queue, &serverAccount] {
        return upnpPorts.mapperPorts([&queue, &serverAccount](const std::string& line) {
            queue.post([&serverAccount, line] { serverAccount.appendLog(line); });
        });
    });
    kova::PosixUdpPortCheck udpPortCheck;
    kova::ApiHomeServerBackend homeServerBackend(endpoints);
    kova::ThreadBackgroundWork serverWork;
    kova::PersonalServerAgent personalServer(kova::PersonalServerAgentPorts{
        .queue = queue,
        .defaults = defaults,
        .daemon = serverClient,
        .backend = homeServerBackend,
        .account = serverAccount,
        .routers = homeRouters,
        .background = serverWork,
        .udpPorts = udpPortCheck,
        .interfaces = networkInterfaces,
        .systemFullUserName = kova::systemFullUserName,
        .serverExecutablePath = std::string(kova::build::kServerOpenVpnPath),
    });
    // A daemon named on the command line also has its state written to the log.
    kova::ServerStateLog serverStateLog(*systemLog, &personalServer);
    if (options.value().serverSocket) {
        serverClient.setDelegate(&serverStateLog);
        queue.post([&serverStateLog, &serverClient] { serverStateLog.logStatusOf(serverClient); });
    } else {
        serverClient.setDelegate(&personalServer);
    }
    kova::LoginItem loginItem(defaults, *systemLog,
                              kova::LoginItemSettings::forCurrentUser(runningExecutablePath()));

    // What the application hands to the desktop: web pages and checked update packages.
    // Pages and packages go to the user's desktop session, which needs its environment.
    kova::ForkExecRunner sessionRunner(kova::ForkExecRunner::Environment::Session);
    kova::XdgUrlOpener xdgUrlOpener(sessionRunner, *systemLog);
    kova::UrlOpener& urlOpener = shell->urlOpener() ? *shell->urlOpener() : xdgUrlOpener;
    kova::SystemPackageInstaller packageInstaller(sessionRunner, *systemLog);

    // System events: the default route over rtnetlink, sleep and wake from logind.
    kova::NetlinkReachability reachability(queue);
    kova::LogindSleepMonitor sleepWake(queue, *systemLog);

    kova::AppDelegate app(kova::AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = *systemLog,
        .statusMenu = shell->statusMenu(),
        .alerts = shell->alerts(),
        .makeMainWindow = shell->mainWindowFactory(),
        .dataHome = dataHome,
        .directoryEndpoints = &directoryEndpoints,
        .eventReporter = &eventReporter,
        .deviceIdentity = &deviceIdentity,
        .directorySeedPath =
            kova::findResource("directory-seed", "json", kova::defaultResourceDirs()),
        .helperClient = &helperClient,
        .personalServer = &personalServer,
        .splitTunnel = &splitTunnel,
        .geo = &geo,
        .prober = &prober,
        .updateSource = &updateSource,
        .packageInstaller = &packageInstaller,
        .urlOpener = &urlOpener,
        .secretStore = &secretStore,
        .sessionEndpoints = &sessionEndpoints,
        .fileChooser = shell->fileChooser(),
        .reachability = &reachability,
        .sleepWake = &sleepWake,
        .terminate = shell->terminator(),
        .networkPathChanged =
            [&racedSession, &plainSession] {
                racedSession.dropConnections();
                plainSession.dropConnections();
            },
    });
    tokenHolder = &app;
    serverAccount.attach(&app);
    running = &app;
    helperClient.setDelegate(&app);
    // Files named on this start's command line, once the launch has run.
    if (!files.empty()) {
        queue.post([&app, files] {
            for (const auto& file : files) (void)app.applicationOpenFile(file);
        });
    }
    loginItem.setupLoginItemIfNeeded();
    LogHandlerScope logHandler(apiClient, app);

    const int status =
        shell->run(app, options.value(),
                   kova::ShellServices{
                       .siteURL = [&apiClient] { return apiClient.siteURL(); },
                       .apiBaseURL = [&apiClient] { return apiClient.baseURL(); },
                       .helperClient = &helperClient,
                       .deviceIdentity = &deviceIdentity,
                       .personalServer = &personalServer,
                       .daemonVersion =
                           [&serverClient](auto reply) {
                               serverClient.getInstalledVersionWithCompletion(std::move(reply));
                           },
                       .splitLists = &splitLists,
                       .localNetwork = &localNetwork,
                       .loginItem = &loginItem,
                   });
    helperClient.setDelegate(nullptr);
    serverClient.setDelegate(nullptr);
    serverAccount.attach(nullptr);
    running = nullptr;
    instance.reset();
    return status;
}
