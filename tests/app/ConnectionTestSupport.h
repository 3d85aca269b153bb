// A controller wired to a scripted helper over a real socket, a scripted geo lookup
// and a recording event sink, on a waitable virtual-time queue.
#pragma once

#include <gtest/gtest.h>
#include <condition_variable>
#include <deque>
#include <variant>

#include "app/AppDelegate.h"
#include "app/GeoService.h"
#include "discovery/EventReporter.h"
#include "discovery/HostProbe.h"
#include "discovery/ServerProber.h"
#include "tests/discovery/FakeDirectoryEndpoints.h"
#include "tests/discovery/RecordingEventSink.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/FakePersonalServer.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/FakeSessionEndpoints.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/FakeSystemEvents.h"
#include "tests/support/MemorySecretStore.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ScriptedFileChooser.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"

namespace kova::test {

// Answers "/geo" from a script, one entry a request; with nothing scripted the request
// stays unanswered (a backend that never replies through the tunnel).
class ScriptedGeo final : public GeoService {
  public:
    explicit ScriptedGeo(MainQueue& queue) : queue_(queue) {}

    void fetchGeoWithCompletion(GeoCompletion completion) override {
        ++requests;
        if (replies.empty()) {
            held.push_back(std::move(completion));
            return;
        }
        auto reply = replies.front();
        replies.pop_front();
        queue_.post([completion, reply] {
            if (auto* json = std::get_if<Json>(&reply)) {
                completion(*json, std::nullopt);
            } else {
                completion(std::nullopt, std::get<Error>(reply));
            }
        });
    }
    std::string baseURL() const override { return base; }

    void reply(Json json) { replies.emplace_back(std::move(json)); }
    void fail(std::string message) {
        replies.emplace_back(Error{"APIClientErrorDomain", -1, message});
    }

    // A documentation address: never contacted, and not a local development host.
    std::string base = "https://203.0.113.80";
    std::deque<std::variant<Json, Error>> replies;
    std::vector<GeoCompletion> held;
    int requests = 0;

  private:
    MainQueue& queue_;
};

// Answers each probe from a table keyed "host:port"; unknown addresses are unreachable.
// Called from the prober's threads.
class ScriptedProbe final : public HostProbe {
  public:
    KOVAProbeResult probeHost(const std::string& host, long port, std::int32_t,
                              std::int32_t) const override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_ || allowance_ > 0; });
        if (held_) --allowance_;
        ++calls_;
        auto it = results.find(host + ":" + std::to_string(port));
        if (it != results.end()) return it->second;
        KOVAProbeResult unreachable;
        unreachable.reach = KOVAProbeResult::kUnreachable;
        return unreachable;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // While held, each probe waits until released: release(n) lets n more answer.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release(int n) {
        {
            std::lock_guard lock(mutex_);
            allowance_ += n;
        }
        released_.notify_all();
    }
    void releaseAll() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    ~ScriptedProbe() override { releaseAll(); }
    std::map<std::string, KOVAProbeResult> results;  // set before a run starts

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    mutable int calls_ = 0;
    bool held_ = false;
    mutable int allowance_ = 0;
};

class ConnectionFixture : public ::testing::Test {
  protected:
    // Builds the geo service the controller uses instead of `geo`, on the fixture's
    // queue and log; the fixture keeps it until the controller is gone.
    using GeoFactory = std::function<std::shared_ptr<GeoService>(MainQueue&, SystemLog&)>;

    ConnectionFixture() = default;
    explicit ConnectionFixture(const GeoFactory& makeGeo)
        : geoOverride(makeGeo(queue, systemLog)) {}
    // Also gives the controller the scripted directory endpoints `directory`.
    struct WithDirectory {};
    explicit ConnectionFixture(WithDirectory) : directoryService(true) {}

    void SetUp() override;

    // Connects and waits until the helper has answered the first connect request.
    void startConnect();
    // Helper accepts, reports the tunnel up, and verification is skipped (local base).
    void reachConnected();
    bool pumpUntil(const std::function<bool()>& done) { return queue.pumpUntil(done); }
    // Waits (real time) for what the helper saw, then lets the replies it sent arrive.
    bool helperSaw(const std::function<bool()>& done) {
        const bool ok = helper.waitFor(done);
        settle();
        return ok;
    }
    // Lets replies already on their way arrive without moving virtual time.
    void settle() {
        queue.pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    std::vector<RecordingEventSink::Sent> events(const std::string& type) const;
    Json lastServiceInfo() const;
    bool logged(const std::string& line) const { return systemLog.contains("KOVA: " + line); }

    TempDir dir;
    WaitableQueue queue;
    MemoryUserDefaults defaults;
    RecordingLog systemLog;
    FakeStatusMenu menu;
    ScriptedAlerts alerts;
    FakeServiceInstaller installer;
    FakeHelper helper{dir.file("h.sock")};
    HelperClient client{queue, systemLog, installer,
                        HelperClientSettings{dir.file("h.sock"), dir.file("helper"), "1"}};
    RecordingEventSink sink;
    EventReporter reporter{sink, systemLog, "T0000000000000001"};
    ScriptedGeo geo{queue};
    std::shared_ptr<GeoService> geoOverride;
    ScriptedProbe probe;
    ServerProber prober{queue, probe};
    MemorySecretStore secrets;
    FakeSessionEndpoints sessionEndpoints;
    RecordingBrowser urls;
    FakeDirectoryEndpoints directory;
    bool directoryService = false;
    FakePersonalServer personalServer;
    ScriptedFileChooser fileChooser;
    FakeReachability reachability;
    FakeSleepWake sleepWake;
    int terminations = 0;
    // One entry per change of network path: how many "/geo" requests came before it.
    std::vector<int> pathChanges;
    RecordingMainWindow* window = nullptr;
    AppDelegate app{AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = RecordingMainWindow::factoryInto(window),
        .dataHome = dir.path(),
        .directoryEndpoints = directoryService ? &directory : nullptr,
        .eventReporter = &reporter,
        .helperClient = &client,
        .personalServer = &personalServer,
        .geo = geoOverride ? geoOverride.get() : &geo,
        .prober = &prober,
        .urlOpener = &urls,
        .secretStore = &secrets,
        .sessionEndpoints = &sessionEndpoints,
        .fileChooser = &fileChooser,
        .reachability = &reachability,
        .sleepWake = &sleepWake,
        .terminate = [this] { ++terminations; },
        .networkPathChanged = [this] { pathChanges.push_back(geo.requests); },
    }};
};

}  // namespace kova::test
