// The guided setup and the reachability retry: prerequisites, port, registration,
// installation, configuration, start, the check from the internet and going online.
#include "core/Localization.h"
#include "personal_server/HostKeys.h"
#include "personal_server/PersonalServerAgent.h"

namespace kova {

using namespace host_keys;

namespace {

// Together with the poll interval this bounds the wait for a started server: 20 tries at 0.5 s
// each make 10 s, plus the time the status replies take.
constexpr int kRunningTries = 20;
constexpr double kRunningPollSeconds = 0.5;

// Turns an empty text into none, so that a value_or after it falls back for "" as well as for a
// missing value.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

// Missing entries become empty strings, and a reply without a "pki" object gives five empty ones.
// Nothing is rejected here; what the daemon makes of the entries comes back in the configure
// reply.
ServerPKIEntries pkiEntries(const Json& reply) {
    ServerPKIEntries pki;
    const Json* entries = jsonMember(reply, "pki");
    if (!entries || !entries->is_object()) return pki;
    pki.ca = jsonString(*entries, "ca").value_or("");
    pki.cert = jsonString(*entries, "cert").value_or("");
    pki.key = jsonString(*entries, "key").value_or("");
    pki.dh = jsonString(*entries, "dh").value_or("");
    pki.taKey = jsonString(*entries, "taKey").value_or("");
    return pki;
}

}  // namespace

// The title is set before publish() so that observers already read the new stage's label. The
// progress callback is optional and gets the same text.
void PersonalServerAgent::enterStage(int stage, const SetupProgress& progress) {
    busyTitle_ = labelForSetupStage(stage);
    publish();
    if (progress) progress(stage, busyTitle_);
}

// Ends the setup for good: busy state first, then the failed host state and "lastError", so that
// observers called by publish() see all of it before the completion runs. The message goes into a
// copy of the current info, which keeps its other members.
void PersonalServerAgent::failSetupAt(int stage, const std::string& message,
                                      const SetupCompletion& completion) {
    endBusy();
    // The check from outside stopped the server itself; the daemon's push tells its state.
    if (stage != 6) hostState_ = toInt(HostState::Failed);
    Json info = hostInfo_;
    info["lastError"] = message;
    hostInfo_ = std::move(info);
    publish();
    if (completion) completion(false, stage, message);
}

// Leaves the busy state, the title and the host state alone, because by now they belong to the
// operation that took over. The caller still gets its one completion, with the stage it had
// reached.
void PersonalServerAgent::interrupted(int stage, const SetupCompletion& completion) const {
    if (completion) completion(false, stage, L("Setup was interrupted."));
}

// Reports the first failing condition, or none when all hold. The local checks come first and
// answer within the call; only when they pass is the backend asked, which also shows whether the
// internet can be reached.
void PersonalServerAgent::firstFailedPrerequisiteWithCompletion(
    std::function<void(std::optional<std::string> message)> completion) {
    if (token().empty()) {
        return completion(L("Sign in first — a personal server belongs to an account."));
    }
    if (!lanIP()) return completion(L("This computer isn’t on a network."));
    if (!serverExecutablePresent()) {
        return completion(L("The server component is missing from this app."));
    }
    if (ports_.account.connectionState() != ConnectionState::Disconnected) {
        return completion(
            L("Disconnect the VPN first — this computer can use one or host one, not both."));
    }
    // Read before the request goes out, so that notePublicIPv4 gets the epoch the question was
    // asked in, not the one in force when the reply arrives.
    const auto epoch = configurationEpoch_;
    ports_.backend.fetchGeo(guarded([this, epoch, completion](Result<Json> reply) {
        if (!reply) return completion(L("Couldn’t reach KOVA. Check your internet connection."));
        // A reply without "ip" still passes the prerequisites; registration looks for an address
        // again at stage 2.
        notePublicIPv4(jsonString(reply.value(), "ip"), epoch);
        completion(std::nullopt);
    }));
}

void PersonalServerAgent::setUpWithProgress(SetupProgress progress, SetupCompletion completion) {
    beginBusy(L("Setting up…"), false);
    // Taken after beginBusy and captured by value in each later step. Every asynchronous callback
    // of the setup asks superseded() with it before changing anything, so a late reply cannot
    // write into a newer operation.
    const OperationId operation = operation_;
    enterStage(0, progress);
    firstFailedPrerequisiteWithCompletion(
        [this, operation, progress, completion](std::optional<std::string> message) {
            if (superseded(operation)) return interrupted(0, completion);
            if (message) return failSetupAt(0, *message, completion);
            enterStage(1, progress);
            choosePortWithCompletion([this, operation, progress, completion](int chosen, bool) {
                if (superseded(operation)) return interrupted(1, completion);
                // Port 0 is how a choice says that nothing was free, so any value below 1 ends the
                // setup at stage 1.
                if (chosen < 1) return failSetupAt(1, L("No free port was available."), completion);
                setUpFromPort(chosen, operation, progress, completion);
            });
        });
}

void PersonalServerAgent::setUpFromPort(int chosen, OperationId operation,
                                        const SetupProgress& progress,
                                        const SetupCompletion& completion) {
    // A server already registered and running on the chosen port needs only the outside check.
    // With port 1984 running and 1984 chosen, stages 2 to 5 are skipped; had 1986 been chosen, the
    // server would be registered and configured anew, since the backend and the daemon both hold
    // the old port.
    if (configured() && serverId() > 0 && chosen == port() && running()) {
        return verifyThenPublishWithProgress(progress, completion, operation);
    }
    enterStage(2, progress);
    resolvePublicIPv4WithCompletion(
        [this, chosen, operation, progress, completion](std::optional<std::string> address) {
            if (superseded(operation)) return interrupted(2, completion);
            const std::string publicIP = nonEmpty(address).value_or(exitIPv4().value_or(""));
            ports_.backend.registerHomeServer(
                token(), serverName(), chosen, publicIP,
                guarded([this, operation, progress, completion](Result<Json> reply) {
                    if (superseded(operation)) return interrupted(2, completion);
                    if (!reply) {
                        const std::string& message = reply.error().message;
                        return failSetupAt(
                            2, message.empty() ? L("Couldn’t register this server.") : message,
                            completion);
                    }
                    registered(reply.value(), operation, progress, completion);
                }));
        });
}

// Stores what the backend assigned before the daemon is touched, then installs the service. The
// whole reply is carried along because its configuration and keys are needed at stage 4.
void PersonalServerAgent::registered(const Json& reply, OperationId operation,
                                     const SetupProgress& progress,
                                     const SetupCompletion& completion) {
    ports_.defaults.set(kServerId, jsonInteger(reply, "server_id").value_or(0));
    ports_.defaults.set(kPort, jsonInteger(reply, "port").value_or(0));
    enterStage(3, progress);
    ports_.daemon.ensureInstalledWithCompletion(guarded(
        [this, reply, operation, progress, completion](bool ok, std::optional<Error> error) {
            if (superseded(operation)) return interrupted(3, completion);
            if (!ok) {
                return failSetupAt(3,
                                   error && !error->message.empty()
                                       ? error->message
                                       : L("Couldn’t install the background service."),
                                   completion);
            }
            // Asked a second time, after stage 0: installing can take a while, and the next step
            // hands this path to the daemon.
            if (!serverExecutablePresent()) {
                return failSetupAt(3, L("The server component is missing from this app."),
                                   completion);
            }
            installAndConfigure(reply, operation, progress, completion);
        }));
}

void PersonalServerAgent::installAndConfigure(const Json& reply, OperationId operation,
                                              const SetupProgress& progress,
                                              const SetupCompletion& completion) {
    enterStage(4, progress);
    // Checked before narrowing to int: 1984 passes as it is, while 70000, a negative number or a
    // missing port becomes 0.
    const long long replyPort = jsonInteger(reply, "port").value_or(0);
    ports_.daemon.configureWithServerBinary(
        ports_.serverExecutablePath, jsonString(reply, "config").value_or(""), pkiEntries(reply),
        replyPort > 0 && replyPort <= 65535 ? static_cast<int>(replyPort) : 0,
        guarded([this, operation, progress, completion](bool ok, bool portForwardOpen,
                                                        std::optional<std::string> error) {
            if (superseded(operation)) return interrupted(4, completion);
            if (!ok) {
                return failSetupAt(4, nonEmpty(error).value_or(L("Setup didn’t complete.")),
                                   completion);
            }
            // Stored inverted: a port forward that did not open means the user has to make one by
            // hand.
            ports_.defaults.set(kManualPortForward, !portForwardOpen);
            enterStage(5, progress);
            startThenVerify(operation, progress, completion);
        }));
}

// Shared by the setup and the reachability retry, both of which have already announced stage 5. It
// starts the daemon's server, marks it running, waits for the daemon to confirm and goes on to
// stage 6.
void PersonalServerAgent::startThenVerify(OperationId operation, const SetupProgress& progress,
                                          const SetupCompletion& completion) {
    startDaemon([this, operation, progress, completion](bool ok, std::optional<std::string> error) {
        if (superseded(operation)) return interrupted(5, completion);
        if (!ok) {
            return failSetupAt(5, nonEmpty(error).value_or(L("The server didn’t start.")),
                               completion);
        }
        setRunning(true);
        // The wait also ends when the tries run out, and the outside check is made even then; that
        // check decides whether the server can be used.
        waitUntilRunning(kRunningTries, operation, [this, operation, progress, completion] {
            if (superseded(operation)) return interrupted(5, completion);
            verifyThenPublishWithProgress(progress, completion, operation);
        });
    });
}

// Sends the home-network access and the owner's name before the start, so the server comes up with
// them. The start follows even if that request failed; the completion hears only about the start.
void PersonalServerAgent::startDaemon(DaemonStartCompletion completion) {
    const std::string name = ownerCN();
    ports_.daemon.setLANAccess(toInt(lanAccess()),
                               name.empty() ? std::nullopt : std::optional<std::string>(name),
                               guarded([this, name, completion](bool ok) {
                                   // Records only a name the daemon accepted, so after a failure
                                   // the stored value still tells which name it last took.
                                   if (ok) ports_.defaults.set(kOwnerCNSent, name);
                                   ports_.daemon.startServerWithCompletion(guarded(completion));
                               }));
}

// Polls by calling itself with one try fewer. `then` runs once, whether the server is running, the
// tries are used up or the operation was superseded, so the caller must test superseded() itself.
// hostState_ is read anew each round, so a change made elsewhere also ends the wait, and a server
// already running is not waited for at all.
void PersonalServerAgent::waitUntilRunning(int tries, OperationId operation,
                                           std::function<void()> then) {
    if (tries < 1 || hostState_ == toInt(HostState::Running) || superseded(operation)) {
        return then();
    }
    ports_.queue.postAfter(
        secondsToDuration(kRunningPollSeconds), guarded([this, tries, operation, then] {
            // Checked after the pause as well, which saves a status request for an operation
            // nobody follows any more.
            if (superseded(operation)) return then();
            ports_.daemon.getHostStatusWithCompletion(
                guarded([this, tries, operation, then](std::int64_t state, Json info) {
                    // A late reply must not overwrite the state of a newer operation. An empty
                    // info leaves the previous one in place.
                    if (!superseded(operation)) {
                        hostState_ = state;
                        if (info.is_object() && !info.empty()) hostInfo_ = std::move(info);
                    }
                    waitUntilRunning(tries - 1, operation, then);
                }));
        }));
}

// The last two stages, also entered directly when the server already runs. Three outcomes: checked
// and unreachable fails at 6 and stops the server; checked and reachable stores 1; not checked
// goes on without changing the stored reachability. The last two both reset the failure count.
void PersonalServerAgent::verifyThenPublishWithProgress(const SetupProgress& progress,
                                                        const SetupCompletion& completion,
                                                        OperationId operation) {
    enterStage(6, progress);
    // Kept for the whole check, so that the offline request uses the same session as the
    // verification even if the token changes in between.
    const std::string sessionToken = token();
    ports_.backend.verifyHomeServer(
        serverId(), sessionToken,
        guarded([this, sessionToken, operation, progress, completion](bool performed,
                                                                      bool reachable) {
            if (superseded(operation)) return interrupted(6, completion);
            if (performed && !reachable) {
                ports_.defaults.set(kReachable, 2);
                // Counts failures in a row: after two, a third stores 3, and the next pass sets it
                // back to 0.
                ports_.defaults.set(kVerifyFails, verifyFailureCount() + 1);
                logRouterViewOfPort();
                if (serverId() > 0) {
                    // Nobody waits for this answer; the failure is reported whether or not the
                    // backend took the server offline.
                    ports_.backend.offlineHomeServer(serverId(), sessionToken, [](bool) {});
                }
                // The failure is reported only after the stop was answered, whatever the answer.
                // The running flag is cleared first, so the publish inside failSetupAt already
                // shows a stopped server.
                ports_.daemon.stopServerWithCompletion(guarded([this, operation, completion](bool) {
                    if (superseded(operation)) return interrupted(6, completion);
                    setRunning(false);
                    failSetupAt(6, L("Not reachable from the internet."), completion);
                }));
                return;
            }
            // A check the backend could not make counts as passed.
            if (performed) ports_.defaults.set(kReachable, 1);
            ports_.defaults.set(kVerifyFails, 0);
            enterStage(7, progress);
            markOnlineWithCompletion([this, operation, completion] {
                if (superseded(operation)) return interrupted(7, completion);
                // The busy state ends before the completion runs, so a window that reads busy()
                // there finds the setup over.
                endBusy();
                refreshStatus();
                if (completion) completion(true, kSetupStageFinished, std::nullopt);
            });
        }));
}

// A shorter way for a registered server: ask for the port again, start the server if needed, then
// verify. Without a registration there is nothing to retry, so the full setup runs.
void PersonalServerAgent::retryReachabilityWithProgress(SetupProgress progress,
                                                        SetupCompletion completion) {
    if (!configured() || serverId() <= 0) return setUpWithProgress(progress, completion);
    const std::string title = L("Asking your router…");
    beginBusy(title, false);
    const OperationId operation = operation_;
    if (progress) progress(1, title);
    choosePortWithCompletion([this, operation, progress, completion](int chosen, bool) {
        if (superseded(operation)) return interrupted(1, completion);
        // A different port makes the registration and the configuration out of date. With 1984
        // registered and 1986 chosen, the full setup takes over and reports from stage 0 again.
        if (chosen < 1 || chosen != port()) return setUpWithProgress(progress, completion);
        if (running()) return verifyThenPublishWithProgress(progress, completion, operation);
        const std::string label = labelForSetupStage(5);
        if (progress) progress(5, label);
        busyTitle_ = label;
        publish();
        ports_.daemon.ensureInstalledWithCompletion(
            guarded([this, operation, progress, completion](bool, std::optional<Error>) {
                // The installation's result is not looked at here; a daemon that cannot be used
                // shows up as a failed start at stage 5.
                if (superseded(operation)) return interrupted(5, completion);
                startThenVerify(operation, progress, completion);
            }));
    });
}

}  // namespace kova
