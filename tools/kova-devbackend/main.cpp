// kova-devbackend: the development backend as a program, for demo runs and manual tests.
//   kova-devbackend [--scenario FILE] [--port N] [--host ADDRESS] [--downloads DIR]
//                   [--echo-port PORT[:SECRET[:BALLAST]]]... [--server-material DIR]
//                   [--newer-version]
// Each --echo-port adds a directory server on 127.0.0.1 at that port (a kova-echo
// responder started with the same PORT:SECRET:BALLAST answers its probes).
// --server-material writes the CA, server certificate and key and tls-crypt key an
// OpenVPN test server for this backend's clients needs.
// --newer-version offers an update one patch level above this build, signed with the
// build's development key.
// Listens on 127.0.0.1:8765 unless told otherwise; stops on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kova/BuildSettings.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace {

constexpr int kDefaultPort = 8765;

int usage(const char* problem) {
    std::fprintf(
        stderr,
        "kova-devbackend: %s\n"
        "usage: kova-devbackend [--scenario FILE] [--port N] [--host ADDRESS]\n"
        "                       [--downloads DIR] [--echo-port PORT[:SECRET[:BALLAST]]]...\n"
        "                       [--server-material DIR] [--newer-version]\n",
        problem);
    return 2;
}

bool parsePort(const char* text, int& port) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

struct EchoServer {
    int port = 0;
    long long secret = 0;
    long long ballast = 0;
};

// "PORT[:SECRET[:BALLAST]]", the form kova-echo takes.
bool parseEchoServer(const std::string& text, EchoServer& server) {
    long long values[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t colon = text.find(':', start);
        std::string part = text.substr(start, colon == std::string::npos ? colon : colon - start);
        char* end = nullptr;
        values[i] = std::strtoll(part.c_str(), &end, 10);
        if (part.empty() || *end != '\0' || values[i] < 0) return false;
        if (colon == std::string::npos) break;
        if (i == 2) return false;
        start = colon + 1;
    }
    if (values[0] <= 0 || values[0] > 65535) return false;
    server = EchoServer{static_cast<int>(values[0]), values[1], values[2]};
    return true;
}

bool isLoopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return host == "::1";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kova::devbackend;
    DevBackendOptions options;
    options.port = kDefaultPort;
    std::string scenarioPath =
        std::string(kova::build::kSourceDir) + "/tools/kova-devbackend/demo-scenario.json";
    std::string downloads;
    std::string serverMaterial;
    std::vector<EchoServer> echoServers;
    bool newerVersion = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--newer-version") {
            newerVersion = true;
            continue;
        }
        if (i + 1 >= argc) return usage(("missing value after " + flag).c_str());
        const char* value = argv[++i];
        if (flag == "--scenario") {
            scenarioPath = value;
        } else if (flag == "--host") {
            options.host = value;
        } else if (flag == "--downloads") {
            downloads = value;
        } else if (flag == "--port") {
            if (!parsePort(value, options.port)) return usage("--port needs a port number");
        } else if (flag == "--server-material") {
            serverMaterial = value;
        } else if (flag == "--echo-port") {
            EchoServer server;
            if (!parseEchoServer(value, server)) {
                return usage("--echo-port needs PORT[:SECRET[:BALLAST]]");
            }
            echoServers.push_back(server);
        } else {
            return usage(("unknown option " + flag).c_str());
        }
    }

    auto scenario = loadScenario(scenarioPath);
    if (!scenario) {
        std::fprintf(stderr, "kova-devbackend: %s\n", scenario.error().message.c_str());
        return 1;
    }
    options.scenario = scenario.value();
    if (!downloads.empty()) options.scenario.downloadDir = downloads;
    for (const EchoServer& echo : echoServers) {
        auto id = static_cast<long long>(options.scenario.servers.size()) + 1;
        kova::Json record = loopbackServer(id, "Loopback " + std::to_string(id), "US", echo.port);
        if (echo.secret > 0) record["secret"] = echo.secret;
        if (echo.ballast > 0) record["ballast"] = echo.ballast;
        options.scenario.servers.push_back(record);
    }
    if (!isLoopback(options.host)) {
        std::fprintf(stderr,
                     "kova-devbackend: warning: listening on %s, reachable from other machines; "
                     "the control endpoints under /debug are open to them\n",
                     options.host.c_str());
    }

    // Signals are taken by sigwait below, so block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    DevBackend backend(options);
    if (auto error = backend.start()) {
        std::fprintf(stderr, "kova-devbackend: %s\n", error->message.c_str());
        return 1;
    }
    if (!serverMaterial.empty()) {
        if (auto error = backend.writeServerMaterial(serverMaterial)) {
            std::fprintf(stderr, "kova-devbackend: %s\n", error->message.c_str());
            return 1;
        }
    }
    if (newerVersion) {
        const UpdatePackage package = newerUpdatePackage();
        if (auto error = backend.publishUpdate(package)) {
            std::fprintf(stderr, "kova-devbackend: %s\n", error->message.c_str());
            return 1;
        }
        std::printf("kova-devbackend offers update %s as %s\n", package.version.c_str(),
                    package.file.c_str());
    }
    std::printf("kova-devbackend listening on %s (API under %s/api)\n", backend.baseUrl().c_str(),
                backend.baseUrl().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    backend.stop();
    std::printf("kova-devbackend stopped\n");
    return 0;
}
