// The controller's probe run over the active server list: live re-ranking while
// results arrive, then publishing, the discovery snapshot and the auto-connect check.
#include <memory>

#include "app/AppDelegate.h"
#include "core/CountText.h"
#include "core/Localization.h"
#include "discovery/ServerProber.h"

namespace kova {

void AppDelegate::refreshServerProbe() {
    ServerProber* prober = ports_.prober;
    if (!prober || probing || prober->isRunning()) return;
    const ServerList& base = activeServerBase();
    if (base.empty()) return;
    std::vector<ProbeTarget> targets;
    targets.reserve(base.size());
    for (const auto& record : base) {
        if (auto target = targetForServer(record)) targets.push_back(std::move(*target));
    }
    if (targets.empty()) return;

    probing = true;
    publishDirectoryStatus();
    // Only this run's results count while it is under way: the first report replaces
    // the previous run's results.
    auto firstReport = std::make_shared<bool>(true);
    const bool started = prober->probeTargets(
        targets,
        guarded([this, firstReport](const std::string& key, const KOVAProbeResult& result) {
            if (*firstReport) {
                *firstReport = false;
                probeResults.clear();
            }
            probeResults[key] = result;
            scheduleLiveRerank();
        }),
        guarded([this](const ProbeResults& results) {
            probing = false;
            liveRerank_.cancel();
            liveRerank_ = TaskHandle();
            probeResults = results;
            probeDate = queue().nowSystem();
            rankAndPublishServers();
            reportDiscoverySnapshot();
            publishDirectoryStatus();
            long answered = 0;
            for (const auto& [key, result] : results) {
                if (result.reach != 3) ++answered;
            }
            appendLog(format(LN("Reachability: %ld of %lu entry addresses",
                                "Reachability: %ld of %lu entry addresses", results.size())
                                 .c_str(),
                             answered, static_cast<unsigned long>(results.size())));
            autoConnectIfEnabled();
        }));
    if (!started) {
        probing = false;
        publishDirectoryStatus();
    }
}

// Results arrive one task each; re-ranking a long list for every one of them made a
// run quadratic. Reports that arrive together share one re-rank, and re-ranks are at
// least kLiveRerankInterval apart; the run's completion always re-ranks.
void AppDelegate::scheduleLiveRerank() {
    if (liveRerank_.valid()) return;
    const SteadyTime now = queue().now();
    const Duration wait =
        lastLiveRerank_ && *lastLiveRerank_ + kLiveRerankInterval > now
            ? std::chrono::duration_cast<Duration>(*lastLiveRerank_ + kLiveRerankInterval - now)
            : Duration::zero();
    liveRerank_ = queue().postAfter(wait, guarded([this] {
                                        liveRerank_ = TaskHandle();
                                        if (!probing) return;
                                        lastLiveRerank_ = queue().now();
                                        rankAndPublishServers();
                                    }));
}

}  // namespace kova
