// The whole system in network namespaces (root only): the tunnel bench of the
// helper tests (server and client namespaces, net.kova.helper in the client
// namespace), a "net" namespace behind the server with the development backend,
// and the application core built as the composition root builds it, pointed at
// that backend and helper. Shared by the end-to-end tests and the benchmarks.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <string>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "app/ApiDirectoryEndpoints.h"
#include "app/ApiEventSink.h"
#include "app/ApiGeoService.h"
#include "app/AppDelegate.h"
#include "app/HelperClient.h"
#include "core/EventLoopMainQueue.h"
#include "core/SystemLog.h"
#include "discovery/EventReporter.h"
#include "discovery/ServerProber.h"
#include "discovery/UdpEchoProbe.h"
#include "tests/helper/TunnelLab.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace kova::test {

inline constexpr const char* kLabEmail = "ann@kova.test";
inline constexpr const char* kLabPassword = "pw-for-tests";
inline constexpr int kLabBackendPort = 8765;
// The directory's one server, in the server namespace.
inline constexpr int kLabServerId = 1;

// IP literals only: no name ever reaches the system resolver.
class LiteralResolver final : public HostResolver {
  public:
    std::optional<in_addr> resolveIpv4(const std::string& host) const override;
};

// What the composition root builds, pointed at the backend in the net namespace
// and at the helper started by the bench.
struct ClientStack {
    ClientStack(EventLoopMainQueue& queue, const std::string& base, const std::string& dataHome,
                const std::string& helperSocket, SystemLog& log);
    ~ClientStack();

    CurlHttpTransport http;
    APIClient api;
    MemoryUserDefaults defaults;
    DeviceIdentity identity{defaults};
    APIEndpoints endpoints;
    ApiDirectoryEndpoints directory;
    ApiEventSink sink;
    ApiGeoService geo;
    EventReporter reporter;
    LiteralResolver resolver;
    SystemClock wallClock;
    UdpEchoProbe probe{resolver, wallClock, kBuildProbeConstants, std::chrono::milliseconds(300)};
    ServerProber prober;
    FakeServiceInstaller installer;
    HelperClient helper;
    FakeStatusMenu menu;
    ScriptedAlerts alerts;
    AppDelegate app;
};

class EndToEndLab {
  public:
    EndToEndLab() = default;
    ~EndToEndLab();
    EndToEndLab(const EndToEndLab&) = delete;
    EndToEndLab& operator=(const EndToEndLab&) = delete;

    // Builds the namespaces, starts the backend, the OpenVPN server and the helper,
    // enters the client namespace on this thread and builds the client stack.
    // Nothing (empty) on success, else why not.
    [[nodiscard]] std::string start();
    // Signs in, fetches identity and directory, waits for the probe run and picks
    // the lab's server, as the application does at launch. Empty on success.
    [[nodiscard]] std::string signInAndDiscover();
    // Disconnects a tunnel left up and waits for the application to settle.
    void stop();

    AppDelegate& app() { return stack_->app; }
    ClientStack& stack() { return *stack_; }
    TunnelLab& tunnel() { return *tunnel_; }
    EventLoopMainQueue& queue() { return queue_; }
    RecordingLog& log() { return log_; }

  private:
    std::unique_ptr<TunnelLab> tunnel_;
    std::unique_ptr<devbackend::DevBackend> backend_;
    std::unique_ptr<NamespaceScope> inClient_;
    TempDir dataHome_;
    EventLoopMainQueue queue_;
    RecordingLog log_;
    std::unique_ptr<ClientStack> stack_;
};

}  // namespace kova::test
