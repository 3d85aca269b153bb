// kova-echo: answers server probes on local UDP ports, for trying the client against a
// known server. Loopback only unless --allow-non-loopback is given.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/kova-echo/EchoResponder.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: kova-echo --port PORT[:SECRET[:BALLAST]] [--port ...]\n"
                 "                 [--bind IPV4] [--allow-non-loopback] [--drop SHARE]\n"
                 "                 [--answer N] [--corrupt-tag] [--delay-ms MS]\n");
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

bool parsePort(std::string_view text, kova::EchoPort& port) {
    const auto first = text.find(':');
    if (!parseNumber(text.substr(0, first), port.port)) return false;
    if (first == std::string_view::npos) return true;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find(':');
    if (!parseNumber(rest.substr(0, second), port.secret)) return false;
    return second == std::string_view::npos || parseNumber(rest.substr(second + 1), port.ballast);
}

}  // namespace

int main(int argc, char** argv) {
    kova::EchoResponderOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            kova::EchoPort port;
            if (!parsePort(argv[++i], port)) return usage(), 2;
            options.ports.push_back(port);
        } else if (arg == "--bind" && hasValue) {
            options.bindAddress = argv[++i];
        } else if (arg == "--allow-non-loopback") {
            options.allowNonLoopback = true;
        } else if (arg == "--drop" && hasValue) {
            if (!parseNumber(argv[++i], options.behaviour.dropShare)) return usage(), 2;
        } else if (arg == "--answer" && hasValue) {
            if (!parseNumber(argv[++i], options.behaviour.answerLimit)) return usage(), 2;
        } else if (arg == "--corrupt-tag") {
            options.behaviour.tamper = kova::ReplyTamper::kCorruptTag;
        } else if (arg == "--delay-ms" && hasValue) {
            long ms = 0;
            if (!parseNumber(argv[++i], ms)) return usage(), 2;
            options.behaviour.delay = std::chrono::milliseconds(ms);
        } else {
            usage();
            return 2;
        }
    }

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
