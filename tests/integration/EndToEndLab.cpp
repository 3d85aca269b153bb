/*
 * Puts a backend, an OpenVPN server, a helper and the application's client objects together in
 * network namespaces and drives them from one thread. start() builds from the far side inwards and
 * moves the calling thread into the client namespace before it creates the client stack.
 * signInAndDiscover() needs a start() that returned empty; it then runs queue_ until the results
 * show. Failures come back as text, and what was built by then stays for the destructor, which
 * takes it down in reverse.
 */
#include "tests/integration/EndToEndLab.h"

#include "api/APIEndpoints.h"
#include "core/Files.h"
#include "kova/BuildSettings.h"

namespace kova::test {

using namespace std::chrono_literals;

std::optional<in_addr> LiteralResolver::resolveIpv4(const std::string& host) const {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    return address;
}

// Members are built in the order the struct declares them, not in the order of this list, so a
// member's constructor may use only those declared above it. app takes pointers and references to
// many of them and is declared last: it is built after them and destroyed before them.
ClientStack::ClientStack(EventLoopMainQueue& queue, const std::string& base,
                         const std::string& dataHome, const std::string& helperSocket,
                         SystemLog& log)
    : http(queue),
      api(queue, http, log, {base}),
      endpoints(api, identity, http),
      directory(endpoints),
      sink(endpoints, api),
      geo(endpoints, api),
      reporter(sink, log),
      prober(queue, probe),
      helper(
          queue, log, installer,
          HelperClientSettings{helperSocket, KOVA_HELPER_BINARY, std::string(build::kBuildNumber)}),
      app(AppPorts{
          .queue = queue,
          .defaults = defaults,
          .systemLog = log,
          .statusMenu = menu,
          .alerts = alerts,
          .makeMainWindow = nullptr,
          .dataHome = dataHome,
          .directoryEndpoints = &directory,
          .eventReporter = &reporter,
          .deviceIdentity = &identity,
          .helperClient = &helper,
          .geo = &geo,
          .prober = &prober,
          .networkPathChanged = [this] { http.dropConnections(); },
      }) {
    helper.setDelegate(&app);
    api.setLogHandler([this](const std::string& line) { app.appendLog(line); });
}

// helper and api outlive app, which is destroyed first, so their ways back into it are cut while
// it still exists.
ClientStack::~ClientStack() {
    helper.setDelegate(nullptr);
    api.setLogHandler(nullptr);
}

EndToEndLab::~EndToEndLab() {
    stop();
    stack_.reset();
    // The scope ends only after the stack is gone, and must end on the thread that called start(),
    // since a namespace is entered per thread.
    inClient_.reset();
    if (backend_) backend_->stop();
    backend_.reset();
    tunnel_.reset();
}

std::string EndToEndLab::start() {
    tunnel_ = std::make_unique<TunnelLab>();
    std::string why;
    if (!tunnel_->ready(why)) return why;
    if (!tunnel_->addNetNamespace()) return "cannot build the net namespace";

    devbackend::DevBackendOptions options;
    options.host = kNetAddress;
    options.port = kLabBackendPort;
    options.scenario.accounts = {{kLabEmail, kLabPassword, "Ann", 7}};
    options.scenario.servers = {Json{{"id", kLabServerId},
                                     {"name", "Lab"},
                                     {"country", "US"},
                                     {"host", kServerOuterAddress},
                                     {"port", 1194},
                                     {"proto", Json::array({"udp"})},
                                     {"priority", 1},
                                     {"exit_ipv4", kServerNetAddress}}};
    // The return value of runInNamespace() tells only whether the namespace was entered; started
    // carries the backend's own error. Building and starting it in there keeps its threads on the
    // net side.
    std::optional<Error> started;
    if (!runInNamespace(tunnel_->netNs, [&] {
            backend_ = std::make_unique<devbackend::DevBackend>(options);
            started = backend_->start();
        })) {
        return "cannot enter the net namespace";
    }
    if (started) return "the backend did not start: " + started->message;
    // Comes before startServer(), which reads this material from the same directory.
    if (auto written = backend_->writeServerMaterial(tunnel_->serverMaterialDir())) {
        return "cannot write the server material: " + written->message;
    }
    if (!tunnel_->startServer(1194)) return "the OpenVPN server did not start";
    if (!tunnel_->startHelper()) return "the helper did not start";

    inClient_ = std::make_unique<NamespaceScope>(tunnel_->clientNs);
    if (!inClient_->entered()) return "cannot enter the client namespace";
    stack_ = std::make_unique<ClientStack>(
        queue_, "http://" + std::string(kNetAddress) + ":" + std::to_string(kLabBackendPort),
        dataHome_.path(), tunnel_->helperSocket(), log_);
    return {};
}

std::string EndToEndLab::signInAndDiscover() {
    std::optional<Result<LoginReply>> login;
    stack_->endpoints.loginWithEmail(kLabEmail, kLabPassword, [&login](Result<LoginReply> reply) {
        login.emplace(std::move(reply));
    });
    if (!queue_.runUntil([&] { return login.has_value(); }, 20s)) return "no sign-in reply";
    if (!login->ok()) return "sign-in failed: " + login->error().message;
    app().authToken = login->value().token;
    app().userEmail = kLabEmail;
    app().fetchCertFromServer();
    // Checking !probing alone could pass before the run has begun, so a probe date is required
    // too.
    if (!queue_.runUntil([this] { return app().probeDate.has_value() && !app().probing; }, 30s)) {
        return "identity, directory and probe run did not finish";
    }
    if (!app().cachedIdentity || !app().cachedDirectory) return "no identity or directory";
    app().selectedServerId = kLabServerId;
    app().helperReady = true;
    return {};
}

void EndToEndLab::stop() {
    if (!stack_) return;
    // Leave no tunnel behind and let the last replies arrive.
    app().disconnect();
    // The result is ignored: after 10 seconds the teardown goes on anyway.
    queue_.runUntil([this] { return app().connectionState == ConnectionState::Disconnected; }, 10s);
}

}  // namespace kova::test
