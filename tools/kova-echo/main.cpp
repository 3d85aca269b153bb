// kova-echo: answers server probes on local UDP ports, for trying the client against a
// known server. Loopback only unless --allow-non-loopback is given.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/CatalogueFolder.h"
#include "core/Localization.h"
#include "tools/kova-echo/EchoArguments.h"
#include "tools/kova-echo/EchoResponder.h"

int main(int argc, char** argv) {
    // Texts follow the environment's language (LANGUAGE, LC_MESSAGES, LANG).
    kova::initLocalization(kova::defaultCatalogueDir());
    auto command = kova::parseEchoArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!command) {
        std::fprintf(stderr, "kova-echo: %s\n%s", command.error().message.c_str(),
                     kova::L(kova::kEchoUsage).c_str());
        return 2;
    }
    if (command.value().help) {
        std::fputs(kova::L(kova::kEchoUsage).c_str(), stdout);
        return 0;
    }
    const kova::EchoResponderOptions& options = command.value().options;

    // Block the stop signals before the serving thread starts, then wait for one here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const kova::SystemClock clock;
    auto responder = kova::EchoResponder::start(options, clock);
    if (!responder) {
        std::fprintf(stderr, "kova-echo: %s\n", responder.error().message.c_str());
        return 1;
    }
    for (const auto port : responder.value()->ports()) {
        std::printf("listening on %s:%u\n", options.bindAddress.c_str(), port);
    }
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    responder.value()->stop();
    return 0;
}
