// kova-devbackend: the development backend as a program, for demo runs and manual tests.
// See DevBackendArguments.h for the command line. Prints one "kova-devbackend listening
// on ..." line on standard output once it serves, or the reason it cannot on standard
// error; stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/CatalogueFolder.h"
#include "core/Localization.h"
#include "kova/BuildSettings.h"
#include "tools/kova-devbackend/DevBackend.h"
#include "tools/kova-devbackend/DevBackendArguments.h"
#include "tools/kova-devbackend/LoopbackAddress.h"

// Exit status 2 means a bad command line, 1 a failure while setting up, and 0 the help text or a
// normal stop.
int main(int argc, char** argv) {
    using namespace kova::devbackend;
    // Texts follow the environment's language (LANGUAGE, LC_MESSAGES, LANG).
    kova::initLocalization(kova::defaultCatalogueDir());
    auto parsed = parseDevBackendArguments(
        std::vector<std::string>(argv + 1, argv + argc),
        std::string(kova::build::kSourceDir) + "/tools/kova-devbackend/demo-scenario.json");
    if (!parsed) {
        std::fprintf(stderr, "kova-devbackend: %s\n%s", parsed.error().message.c_str(),
                     kova::L(kDevBackendUsage).c_str());
        return 2;
    }
    const DevBackendCommand& command = parsed.value();
    if (command.help) {
        std::fputs(kova::L(kDevBackendUsage).c_str(), stdout);
        return 0;
    }
    if (auto error = checkDevBackendPaths(command)) {
        std::fprintf(stderr, "kova-devbackend: %s\n", error->message.c_str());
        return 1;
    }

    auto scenario = loadScenario(command.scenarioPath);
    if (!scenario) {
        std::fprintf(stderr, "kova-devbackend: %s\n", scenario.error().message.c_str());
        return 1;
    }
    DevBackendOptions options;
    options.host = command.host;
    options.port = command.port;
    options.scenario = scenario.value();
    // A folder from the command line wins over the scenario's and is used as given, without being
    // joined to the scenario file's folder.
    if (!command.downloads.empty()) options.scenario.downloadDir = command.downloads;
    for (const EchoServer& echo : command.echoServers) {
        // The list grows on each pass, so the size is read again each time: after four scenario
        // servers the echo servers get ids 5, 6 and so on.
        auto id = static_cast<long long>(options.scenario.servers.size()) + 1;
        kova::Json record = loopbackServer(id, "Loopback " + std::to_string(id), "US", echo.port);
        // Written only when above zero; otherwise the key is left out of the record altogether.
        if (echo.secret > 0) record["secret"] = echo.secret;
        if (echo.ballast > 0) record["ballast"] = echo.ballast;
        options.scenario.servers.push_back(record);
    }
    if (!isLoopbackAddress(options.host)) {
        std::fprintf(stderr,
                     "kova-devbackend: warning: listening on %s, reachable from other machines; "
                     "the /debug control routes answer loopback clients only\n",
                     options.host.c_str());
    }

    // Signals are taken by sigwait below, so block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask. A thread started earlier would still have the signals open,
    // and one delivered there would end the process by default, without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The options must be complete here, since nothing set on the local variable afterwards is
    // passed on.
    DevBackend backend(options);
    if (auto error = backend.start()) {
        std::fprintf(stderr, "kova-devbackend: %s\n", error->message.c_str());
        return 1;
    }
    if (!command.serverMaterial.empty()) {
        if (auto error = backend.writeServerMaterial(command.serverMaterial)) {
            std::fprintf(stderr, "kova-devbackend: %s\n", error->message.c_str());
            return 1;
        }
    }
    if (command.newerVersion) {
        const UpdatePackage package = newerUpdatePackage();
        // The package names no signing key, so the build's development key is used; if that cannot
        // be read, the program ends with status 1.
        if (auto error = backend.publishUpdate(package)) {
            std::fprintf(stderr, "kova-devbackend: %s\n", error->message.c_str());
            return 1;
        }
        std::printf("kova-devbackend offers update %s as %s\n", package.version.c_str(),
                    package.file.c_str());
    }
    std::printf("kova-devbackend listening on %s (API under %s/api)\n", backend.baseUrl().c_str(),
                backend.baseUrl().c_str());
    // Standard output is usually fully buffered when it goes to a pipe or file, and the program
    // now waits for an unknown time. Without the flush, a script waiting for the line above might
    // not see it.
    std::fflush(stdout);

    int received = 0;
    // Holds the main thread here until either signal arrives. Which one it was makes no
    // difference, so the number is not looked at.
    sigwait(&signals, &received);
    backend.stop();
    std::printf("kova-devbackend stopped\n");
    return 0;
}
