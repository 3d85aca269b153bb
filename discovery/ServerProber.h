// Probes a list of targets (see targetForServer) a few at a time on background threads
// and reports each result, then all of them, on the main queue.
//
// Call probeTargets() on the main queue. The probe must outlive this object. The
// destructor starts no more probes and reports nothing more; it waits only for the
// probes already running (each ends within one probe deadline).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MainQueue.h"
#include "discovery/HostProbe.h"
#include "discovery/ProbeResult.h"

namespace kova {

class ServerProber {
  public:
    using Progress = std::function<void(const std::string& key, const KOVAProbeResult& result)>;
    using Completion = std::function<void(const ProbeResults& results)>;

    static constexpr std::size_t kMaxConcurrentProbes = 8;

    ServerProber(MainQueue& mainQueue, const HostProbe& probe,
                 std::size_t maxConcurrent = kMaxConcurrentProbes);
    ~ServerProber();
    ServerProber(const ServerProber&) = delete;
    ServerProber& operator=(const ServerProber&) = delete;

    // Probes each distinct key once, skipping targets without a host or with a port of 0
    // or less. progress (key, result) runs after each probe and completion (every result
    // of this run) once at the end, both on the main queue; either may be empty.
    // Returns false, and calls nothing, while an earlier run has not completed.
    [[nodiscard]] bool probeTargets(const std::vector<ProbeTarget>& targets, Progress progress,
                                    Completion completion);

    // Starts no more probes of the current run and reports nothing more of it; probes
    // under way finish on their threads. The destructor does this, then waits for them.
    void stop();

    // True from an accepted probeTargets() until just before its completion runs.
    [[nodiscard]] bool isRunning() const;

  private:
    struct Run;
    static void work(const std::shared_ptr<Run>& run);
    void joinWorkers();

    MainQueue& mainQueue_;
    const HostProbe& probe_;
    std::size_t maxConcurrent_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::vector<std::thread> workers_;
    std::shared_ptr<Run> run_;  // the latest run
};

}  // namespace kova
