// The controller's probe run over the active server list: live re-ranking while
// results arrive, then publishing, the discovery snapshot and the auto-connect check.
#include <memory>

#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "discovery/ServerProber.h"

namespace kova {

void AppDelegate::refreshServerProbe() {
    ServerProber* prober = ports_.prober;
    if (!prober || probing || prober->isRunning()) return;
    const Json base = activeServerBase();
    if (!base.is_array() || base.empty()) return;
    std::vector<Json> targets;
    for (const auto& record : base) {
        if (auto target = targetForServer(record)) targets.push_back(std::move(*target));
    }
    if (targets.empty()) return;

    probing = true;
    publishDirectoryStatus();
    // Only this run's results count while it is under way.
    auto thisRun = std::make_shared<ProbeResults>();
    const bool started = prober->probeTargets(
        targets, guarded([this, thisRun](const std::string& key, const KOVAProbeResult& result) {
            (*thisRun)[key] = result;
            probeResults = *thisRun;
            rankAndPublishServers();
        }),
        guarded([this](const ProbeResults& results) {
            probing = false;
            probeResults = results;
            probeDate = queue().nowSystem();
            rankAndPublishServers();
            reportDiscoverySnapshot();
            publishDirectoryStatus();
            long answered = 0;
            for (const auto& [key, result] : results) {
                if (result.reach != 3) ++answered;
            }
            appendLog(format(L("Reachability: %ld of %lu entry addresses").c_str(), answered,
                             static_cast<unsigned long>(results.size())));
            autoConnectIfEnabled();
        }));
    if (!started) {
        probing = false;
        publishDirectoryStatus();
    }
}

}  // namespace kova
