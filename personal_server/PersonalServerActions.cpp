// The server's actions outside the setup: start, stop, delete, home-network access and
// going online.
#include "core/Localization.h"
#include "personal_server/HostKeys.h"
#include "personal_server/PersonalServerAgent.h"

namespace kova {

using namespace host_keys;

// Installation comes first, then startDaemon, whose reply alone decides between failWith and
// success.
void PersonalServerAgent::startWithCompletion(StartCompletion completion) {
    beginBusy(L("Starting…"), false);
    ports_.daemon.ensureInstalledWithCompletion(guarded([this, completion](bool,
                                                                           std::optional<Error>) {
        startDaemon([this, completion](bool ok, std::optional<std::string> error) {
            if (!ok) {
                return failWith(error && !error->empty() ? *error : L("The server didn’t start."),
                                completion);
            }
            setRunning(true);
            // Going online isn't waited for: the start succeeds whether or not the backend
            // answers.
            markOnlineWithCompletion(nullptr);
            // endBusy doesn't announce anything itself; the refresh that follows publishes the
            // change.
            endBusy();
            refreshStatus();
            if (completion) completion(true, std::nullopt);
        });
    }));
}

// beginBusy raises operation_, so a setup still under way finds itself superseded and leaves the
// state to the stop.
void PersonalServerAgent::stopWithCompletion(OkCompletion completion) {
    beginBusy(L("Stopping…"), true);
    ports_.daemon.stopServerWithCompletion(guarded([this, completion](bool ok) {
        // The flag is cleared whatever the daemon replied; refreshStatus then sets it from the
        // state the daemon reports.
        setRunning(false);
        const std::string sessionToken = token();
        if (serverId() > 0 && !sessionToken.empty()) {
            // The reply is ignored and the handler captures nothing, so it needs no guard.
            ports_.backend.offlineHomeServer(serverId(), sessionToken, [](bool) {});
        }
        endBusy();
        refreshStatus();
        if (completion) completion(ok);
    }));
}

void PersonalServerAgent::stopHostingWithCompletion(std::function<void()> completion) {
    stopWithCompletion([completion = std::move(completion)](bool) {
        if (completion) completion();
    });
}

void PersonalServerAgent::removeWithCompletion(OkCompletion completion) {
    beginBusy(L("Deleting…"), true);
    // Raised before the daemon is asked, so that an address lookup begun earlier can't store its
    // result for the deleted server: one started at epoch 0 now meets epoch 1 and is dropped.
    ++configurationEpoch_;
    ports_.daemon.deconfigureWithCompletion(guarded([this, completion](bool ok) {
        setRunning(false);
        // Runs after the backend has replied, or at once without a registration. It wipes the
        // server id, so the deregistration has to read the id before this runs. Local data goes
        // even if the backend reports failure.
        auto finish = [this, completion, ok] {
            for (const char* key : kRemovedOnDelete) ports_.defaults.remove(key);
            endBusy();
            hostState_ = toInt(HostState::Stopped);
            hostInfo_ = Json{{"configured", false}};
            publish();
            if (completion) completion(ok);
        };
        if (serverId() > 0) {
            ports_.backend.deregisterHomeServer(serverId(), token(),
                                                guarded([finish](bool) { finish(); }));
        } else {
            finish();
        }
    }));
}

void PersonalServerAgent::setLANAccess(LanAccessMode mode, OkCompletion completion) {
    // Stored before the daemon is involved, so the choice is kept even if the daemon can't take it
    // now.
    ports_.defaults.set(kLANAccess, toInt(mode));
    publish();
    // With no installed and configured daemon there is nobody to tell. The completion is posted,
    // so it runs after this method has returned.
    if (!ports_.daemon.isDaemonInstalled() || !configured()) {
        // The stored mode goes to the daemon at the next start.
        if (completion) ports_.queue.post(guarded([completion] { completion(true); }));
        return;
    }
    ports_.daemon.ensureInstalledWithCompletion(
        guarded([this, mode, completion](bool, std::optional<Error>) {
            // Read once and captured, so the name recorded as sent is the one that was sent, even
            // if ownerCN() changes before the reply.
            const std::string name = ownerCN();
            ports_.daemon.setLANAccess(
                toInt(mode), name.empty() ? std::nullopt : std::optional<std::string>(name),
                guarded([this, name, completion](bool ok) {
                    if (ok) ports_.defaults.set(kOwnerCNSent, name);
                    refreshStatus();
                    if (completion) completion(ok);
                }));
        }));
}

void PersonalServerAgent::markOnlineWithCompletion(std::function<void()> completion) {
    const std::string sessionToken = token();
    // Without a sign-in or a registered server there is nothing to announce, and the completion
    // runs within this call.
    if (sessionToken.empty() || serverId() <= 0) {
        if (completion) completion();
        return;
    }
    // Lets notePublicIPv4 discard the reported address if the server is deleted before the reply.
    const auto epoch = configurationEpoch_;
    ports_.backend.onlineHomeServer(
        serverId(), sessionToken, port(), exitIPv4().value_or(""),
        guarded([this, epoch, completion](bool, std::optional<std::string> ip) {
            notePublicIPv4(ip, epoch);
            if (completion) completion();
        }));
}

}  // namespace kova
