// The server controller's ports as test doubles: a launcher whose processes end when
// the test says, a fixed default interface, a router that keeps or refuses mappings,
// an idle-sleep counter, a fixed client count and pauses that only add up. Used on
// the controller's queue (the launcher's exits come as from another thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/ServerPorts.h"
#include "personal_server/upnp/Pauses.h"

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

}  // namespace kova::daemon::test
