// The server controller on fakes and virtual time, shared by the controller's tests:
// a fake launcher whose processes exit when the test says, fake router, inhibitor and
// client count, and a real server folder in a temporary directory.
#pragma once

#include <unistd.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/PlatformConstants.h"
#include "core/SystemLog.h"
#include "core/VirtualMainQueue.h"
#include "daemon/NatRules.h"
#include "daemon/ServerController.h"
#include "tests/daemon/FakeSystemCommands.h"
#include "tests/support/TempDir.h"

namespace kova::daemon::test {

// One launched server: the test decides when it exits.
struct FakeRun {
    ServerLaunch launch;
    std::function<void(int)> onExit;
    bool running = true;
    bool terminated = false;
};

class FakeProcess final : public ServerProcess {
  public:
    explicit FakeProcess(std::shared_ptr<FakeRun> run) : run_(std::move(run)) {}
    pid_t pid() const override { return 4242; }
    bool running() const override { return run_->running; }
    void terminate() override { run_->terminated = true; }

  private:
    std::shared_ptr<FakeRun> run_;
};

class FakeLauncher final : public ServerLauncher {
  public:
    Result<std::unique_ptr<ServerProcess>> launch(const ServerLaunch& launch,
                                                  std::function<void(int)> onExit) override {
        if (refusal) return Error{"POSIX", 2, *refusal};
        runs.push_back(std::make_shared<FakeRun>(FakeRun{launch, std::move(onExit)}));
        return std::unique_ptr<ServerProcess>(std::make_unique<FakeProcess>(runs.back()));
    }
    // The process ends and reports it, as from another thread.
    void exit(std::size_t index, int status) {
        runs.at(index)->running = false;
        runs.at(index)->onExit(status);
    }
    std::optional<std::string> refusal;
    std::vector<std::shared_ptr<FakeRun>> runs;
};

struct FakeInterface final : DefaultInterface {
    std::optional<std::string> name() const override { return value; }
    std::optional<std::string> value = "eth0";
};

struct FakeForwarding final : PortForwarding {
    bool open(int port, const std::optional<std::string>&) override {
        opened.push_back(port);
        return routerKeeps;
    }
    void remove(int port) override { removed.push_back(port); }
    bool routerKeeps = true;
    std::vector<int> opened, removed;
};

struct FakeAwake final : KeepAwake {
    void begin(std::string_view reason) override {
        ++held;
        lastReason = reason;
    }
    void end() override { --held; }
    int held = 0;
    std::string lastReason;
};

struct FakeClients final : ClientCounter {
    long connectedClients() override { return count; }
    long count = 3;
};

struct RecordingPauses final : upnp::Pauses {
    void pause(Duration span) override { total += span; }
    bool wait(upnp::CompletionSignal& signal, Duration) override { return signal.raised(); }
    Duration total{};
};

struct RecordingDelegate final : ServerControllerDelegate {
    void serverControllerDidChangeState(int state, const StatusInfo& info) override {
        states.push_back(state);
        last = info;
    }
    std::vector<int> states;
    StatusInfo last;
};

// A server configuration of the shape the backend sends.
inline constexpr const char* kServerConf =
    "port 1194\nproto udp\ndev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
    "ca keys/ca.crt\ncert keys/server.crt\nkey keys/server.key\ndh keys/dh.pem\n"
    "tls-crypt keys/ta.key\nkeepalive 10 60\npersist-key\npersist-tun\n"
    "log logs/openvpn.log\nverb 3\n";

inline ServerPKI samplePki() {
    return {"CA PEM\n", "CERT PEM\n", "KEY PEM\n", "DH PEM\n", "TA KEY\n"};
}

// The controller on fakes and virtual time, with a real server folder and an
// "installed" server executable of the test's own in another folder.
struct Rig {
    Rig() {
        controller.setDelegate(&delegate);
        EXPECT_FALSE(writeFileAtomically(installedBinary(), "#!/bin/sh\nexit 0\n", 0755));
    }

    std::string installedBinary() const { return installDir.file("openvpn"); }
    std::string staged() const {
        return dir.file("bin/" + std::string(platform::kServerExecutableName));
    }
    // Puts an executable in the server folder as a configure would (for restores).
    void stageBinary() {
        makeDirectories(dir.file("bin"));
        ASSERT_FALSE(writeFileAtomically(staged(), "#!/bin/sh\n", 0755));
    }
    ConfigureResult configure(int port = 1194, const std::string& config = kServerConf) {
        return controller.configureWithServerBinary(installedBinary(), config, samplePki(), port);
    }
    void configureAndStart() {
        ASSERT_TRUE(configure().ok);
        ASSERT_EQ(controller.startServer(), std::nullopt);
    }
    bool tableLoaded() const {
        for (const auto& c : commands.calls) {
            if (c.argv == std::vector<std::string>{kNftPath, "-f", "-"} &&
                c.input.find("masquerade") != std::string::npos)
                return true;
        }
        return false;
    }
    int nftTableDeletes() const {
        int n = 0;
        for (const auto& c : commands.calls) n += c.argv == nftDeleteTableArgs();
        return n;
    }

    kova::test::TempDir dir;
    kova::test::TempDir installDir;
    VirtualMainQueue queue;
    FakeSystemCommands commands;
    FakeLauncher launcher;
    FakeInterface iface;
    FakeForwarding forwarding;
    FakeAwake awake;
    FakeClients clients;
    RecordingPauses pauses;
    RecordingLog log;
    RecordingDelegate delegate;
    ServerController controller{
        {queue, commands, launcher, iface, forwarding, awake, clients, pauses, log},
        dir.path(),
        {installDir.file("openvpn"), ::geteuid()}};
};

}  // namespace kova::daemon::test
