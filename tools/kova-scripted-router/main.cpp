// kova-scripted-router: a scripted home router (SSDP + device description + WAN
// connection service) for tests of the port mapper. Prints "ready <description URL>"
// once serving, logs each request it gets on standard output, and runs until
// SIGTERM or SIGINT.
//
// usage: kova-scripted-router --address A [--http-port N] [--no-ssdp]
//          [--services ip|ppp|both] [--location URL] [--description-bytes N]
//          [--drop-adds] [--delete-error] [--external-address A] [--hang ACTION]...
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "core/CatalogueFolder.h"
#include "core/CatalogueMark.h"
#include "core/Localization.h"
#include "tools/kova-scripted-router/ScriptedRouter.h"

namespace {

constexpr const char* kUsage = kova::N_(
    "usage: kova-scripted-router --address A [options]\n"
    "  --address A             LAN address to serve on and answer SSDP from\n"
    "  --http-port N           description and control port (default: any free one)\n"
    "  --no-ssdp               do not answer SSDP searches\n"
    "  --services ip|ppp|both  WAN connection services offered (default ip)\n"
    "  --location URL          location sent in SSDP answers instead of our own\n"
    "  --description-bytes N   pad the description to N bytes\n"
    "  --drop-adds             answer AddPortMapping with 200 but list nothing\n"
    "  --delete-error          DeletePortMapping removes the entry but answers 500\n"
    "  --external-address A    GetExternalIPAddress answer (default 100.200.0.2)\n"
    "  --hang ACTION           start the answer to ACTION and never finish it\n");

// Returns 2, the exit status for a bad command line; main returns 1 when the router cannot start.
int usage(const char* problem) {
    std::fprintf(stderr, "kova-scripted-router: %s\n%s", problem, kova::L(kUsage).c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Texts follow the environment's language (LANGUAGE, LC_MESSAGES, LANG).
    kova::initLocalization(kova::defaultCatalogueDir());
    kova::tools::ScriptedRouterOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the next word and returns it, or null after the last one. Each call uses
        // up a word, so it must run at most once per option.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        // The options without a value have to be tested before value() runs below, or --no-ssdp
        // would swallow the word after it.
        if (arg == "--help") {
            std::fputs(kova::L(kUsage).c_str(), stdout);
            return 0;
        } else if (arg == "--no-ssdp") {
            options.ssdp = false;
        } else if (arg == "--drop-adds") {
            options.dropAdds = true;
        } else if (arg == "--delete-error") {
            options.deleteError = true;
        } else if ((v = value()) == nullptr) {
            // Reached when no word follows, before the name has been checked: "--foo" at the end
            // gets this message, "--foo x" the one in the last branch.
            return usage(("missing value or unknown option " + arg).c_str());
        } else if (arg == "--address") {
            options.address = v;
        } else if (arg == "--http-port") {
            std::uint16_t port = 0;
            const std::string_view text(v);
            // Reading into 16 bits makes 65536 an error instead of a wrapped 0, and the end check
            // refuses "80x". 0 passes and means any free port.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (error != std::errc{} || end != text.data() + text.size()) {
                return usage("--http-port takes a number from 0 to 65535");
            }
            options.httpPort = port;
        } else if (arg == "--services") {
            options.services = v;
            if (options.services != "ip" && options.services != "ppp" &&
                options.services != "both") {
                return usage("--services takes ip, ppp or both");
            }
        } else if (arg == "--location") {
            options.location = v;
        } else if (arg == "--description-bytes") {
            options.descriptionBytes = static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
        } else if (arg == "--external-address") {
            options.externalAddress = v;
        } else if (arg == "--hang") {
            // Compared as written with the action name from the SOAPAction header, so upper and
            // lower case count.
            options.hangActions.insert(v);
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (options.address.empty()) return usage("--address is required");

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocking has to come before router.start(): a thread with these signals open would let
    // SIGTERM end the process before stop() runs. A signal that comes early stays pending until
    // sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // threads started below inherit it

    // Declared before the router so that it outlives it: the log callback holds a reference and
    // can run until the router's threads are joined.
    std::mutex outputMutex;
    kova::tools::ScriptedRouter router(options, [&outputMutex](const std::string& line) {
        std::lock_guard lock(outputMutex);
        // endl flushes each line, so a test reading through a pipe sees it at once.
        std::cout << line << std::endl;
    });
    std::string error;
    if (!router.start(&error)) {
        std::fprintf(stderr, "kova-scripted-router: %s\n", error.c_str());
        return 1;
    }
    {
        // The router's threads already run here and may be logging a request; the lock keeps the
        // lines whole.
        std::lock_guard lock(outputMutex);
        std::cout << "ready " << router.descriptionUrl() << std::endl;
    }
    int signal = 0;
    // Takes a blocked signal as a plain return value, so stop() runs as ordinary code on the main
    // thread, where locking and joining are allowed, and not in a signal handler.
    sigwait(&stopSignals, &signal);
    router.stop();
    return 0;
}
