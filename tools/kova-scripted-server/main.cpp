// kova-scripted-server: plays the personal-server daemon without root, for the demo run and tests
// (see ScriptedServer.h). Stops on SIGINT or SIGTERM and removes its socket.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/CatalogueFolder.h"
#include "core/EventLoopMainQueue.h"
#include "core/Localization.h"
#include "core/SystemLog.h"
#include "tools/kova-scripted-server/ScriptedServer.h"
#include "tools/kova-scripted-server/ScriptedServerArguments.h"

int main(int argc, char** argv) {
    // Texts follow the environment's language (LANGUAGE, LC_MESSAGES, LANG).
    kova::initLocalization(kova::defaultCatalogueDir());
    auto command =
        kova::parseScriptedServerArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!command) {
        std::fprintf(stderr, "kova-scripted-server: %s\n%s", command.error().message.c_str(),
                     kova::L(kova::kScriptedServerUsage).c_str());
        return 2;
    }
    if (command.value().help) {
        std::fputs(kova::L(kova::kScriptedServerUsage).c_str(), stdout);
        return 0;
    }

    // Block the stop signals before any thread starts; one thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kova::EventLoopMainQueue queue;
    kova::StderrLog log;
    kova::ScriptedServer server(queue, log, command.value().options);
    if (auto error = server.start()) {
        std::fprintf(stderr, "kova-scripted-server: cannot listen on %s: %s\n",
                     server.socketPath().c_str(), error->message.c_str());
        return 1;
    }
    std::printf("listening on %s\n", server.socketPath().c_str());
    std::fflush(stdout);

    std::thread waiter([&queue, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        queue.post([&queue] { queue.quit(); });
    });
    queue.run();
    waiter.join();
    server.stop();
    return 0;
}
