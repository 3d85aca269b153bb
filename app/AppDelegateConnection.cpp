// The connection state machine: connect and disconnect requests, the helper's state
// reports, retries with growing delays, and every state change in one place.
#include <algorithm>
#include <cmath>

#include "app/AppDelegate.h"
#include "core/CountText.h"
#include "core/Localization.h"
#include "core/PlatformConstants.h"
#include "discovery/EventReporter.h"
#include "split_tunnel/LoginItem.h"

namespace kova {

namespace {

// One request can make the first attempt plus five retries, six in all, with 2 + 4 + 8 + 16 + 30 =
// 60 seconds of waiting between them.
constexpr int kMaxRetries = 5;
// Counted apart from the retries, although a drop while verifying uses up both: the first two
// drops also raise connectRetryCount, the third ends the attempt even with retries left.
constexpr int kGettingReadyCycleLimit = 3;
// Runs from the helper's answer to the disconnect request, or at once when there is no helper.
constexpr double kDisconnectFallbackSeconds = 5.0;

// Wait before retry n (1-based): 2, 4, 8, 16, 30 seconds.
double retryDelaySeconds(int n) {
    // The cap matters from n = 5 on, where 2^5 = 32 becomes 30.
    return std::min(30.0, std::pow(2.0, n));
}

}  // namespace

// ---- Small derived values ----

std::string AppDelegate::errorOrUnknown(const std::optional<std::string>& message) {
    // An empty message counts as missing, so reports never carry an empty reason. The give-up step
    // of handleHelperDisconnected compares against this "unknown", so the two texts must stay
    // equal.
    return message && !message->empty() ? *message : std::string("unknown");
}

// Reads currentServer, which the change to Disconnected may clear. Callers pass the result as an
// argument of transitionToState, so the text is built while the server is still known.
std::string AppDelegate::failedToConnectMessage() const {
    std::string what;
    if (currentServer) {
        const ServerFields& server = currentServer->fields();
        if (server.name && !server.name->empty()) {
            // An empty name is treated like a missing one, and the host is shown instead.
            what = *server.name;
        } else if (server.host) {
            what = *server.host;
        }
    }
    return format(L("Couldn’t connect to %s").c_str(), what.c_str());
}

long long AppDelegate::attemptElapsedMs() const {
    // -1 means that no start time is known, which keeps it apart from an attempt that failed
    // within 0 ms.
    if (!connectAttemptDate) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(queue().now() -
                                                                 *connectAttemptDate)
        .count();
}

// Counts from the moment Connected was entered, so the time spent in GettingReady is not included.
// The cast cuts off fractions: 59.9 seconds gives 59.
long long AppDelegate::connectedSeconds() const {
    if (!sessionStartDate) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(queue().now() - *sessionStartDate)
        .count();
}

// ---- Requests ----

void AppDelegate::connect() {
    // The checks come before any state is changed, so a request that stops at one of them leaves a
    // running attempt, its counters and its pending retry as they were.
    if (PersonalServerHosting* hosting = ports_.personalServer; hosting && hosting->isHosting()) {
        AlertSpec ask;
        ask.title = L("Your personal server is running");
        ask.text = L(platform::kStopServerToConnectText);
        ask.buttons = {L("Stop Server & Connect"), L("Cancel")};
        AlertResponse answer = alerts().runModalInFront(ask);
        // The answer is the index into the buttons above: 0 is the first one, and everything else
        // counts as a cancel. Reordering the buttons would swap the meaning.
        if (answer.button == 0) {
            appendLog(L("Stopping personal server before connecting…"));
            // The completion enters connect() from the top, so configuration and network are
            // checked again after the stop, and the question returns if the server is still
            // hosting.
            hosting->stopHostingWithCompletion(guarded([this] { connect(); }));
        } else {
            // Nothing changed, but the window is sent the current state again so that it does not
            // stay on whatever it showed when the request was made.
            updateUIForCurrentState(std::nullopt);
        }
        return;
    }
    // A configuration text is not needed when an identity and a server profile are present,
    // because that path goes through the server directory first.
    if (!configContent && !(cachedIdentity && usingServerProfile)) {
        appendLog(L("No config loaded"));
        AlertSpec missing;
        missing.title = L("No Configuration");
        missing.text = L("VPN configuration file not found.");
        missing.buttons = {L("OK")};
        alerts().runModalInFront(missing);
        return;
    }
    if (!networkAvailable) {
        const std::string message = L("No internet connection");
        appendLog(message);
        // Set by hand because no transition takes place here, and transitionToState is otherwise
        // what maintains this field.
        lastErrorMessage = message;
        updateUIForCurrentState(message);
        return;
    }

    lastErrorMessage.reset();
    lastConnectionFailed = false;
    // Left set, this flag would make the next drop look requested, and the new attempt would end
    // quietly without a retry. A stale systemIsSleeping would do the same through the sleep
    // branch.
    userInitiatedDisconnect = false;
    userWantsDisconnected = false;
    systemIsSleeping = false;
    // Both counters belong to one request and are not reset by its retries. They are cleared
    // before the transition below, which reads connectRetryCount for the window.
    connectRetryCount = 0;
    gettingReadyCycleCount = 0;
    // A retry left over from an earlier request must not start a second attempt, nor
    // may a reconnect still waiting for the end of the tunnel of before a sleep.
    pendingRetry_.cancel();
    reconnectAfterTeardown_ = false;
    sleepTeardownBound_.cancel();
    appendLog(L("Connecting..."));
    // Must come before the attempt starts: performConnect can report a failure before it returns,
    // and handleHelperDisconnected ignores failures while the state is Disconnected.
    transitionToState(ConnectionState::Connecting, std::nullopt);

    // Imported servers come first, then the directory for a server profile with an identity. A
    // custom profile without ranked servers falls through to the configuration already loaded.
    if (usingCustomProfile && !rankedServers.empty()) {
        connectWithImported();
    } else if (cachedIdentity && usingServerProfile && !usingCustomProfile) {
        fetchDirectoryAndConnect();
    } else {
        performConnect();
    }
}

void AppDelegate::performConnect() {
    // Runs for the first attempt and for each retry, so the number passed is 1 for the first
    // attempt and 2 for the first retry.
    if (EventReporter* reporter = ports_.eventReporter) {
        reporter->reportConnect(currentServer,
                                selectedServerId ? std::string("user") : std::string("auto"),
                                connectRetryCount + 1);
    }

    // Without split tunnel settings the mode is Off and the address list stays empty, so the rest
    // of the method needs no further special case for them.
    const SplitTunnelSettings* split = ports_.splitTunnel;
    const SplitMode mode = split ? split->splitTunnelMode() : SplitMode::Off;
    std::vector<std::string> cidrs;
    if (split) cidrs = split->splitTunnelResolvedCIDRs();
    // Logged even for an empty list, since zero listed sites still matters in this mode. An empty
    // bypass list changes nothing and is left out of the log.
    if (mode == SplitMode::OnlyListed) {
        appendLog(format(LN("Split tunneling: only %lu site(s) use the VPN",
                            "Split tunneling: only %lu site(s) use the VPN", cidrs.size())
                             .c_str(),
                         static_cast<unsigned long>(cidrs.size())));
    } else if (mode == SplitMode::Bypass && !cidrs.empty()) {
        // The cast makes the variadic argument match %lu, because size_t is wider than unsigned
        // long on 64-bit Windows.
        appendLog(format(LN("Split tunneling: %lu site(s) bypass the VPN",
                            "Split tunneling: %lu site(s) bypass the VPN", cidrs.size())
                             .c_str(),
                         static_cast<unsigned long>(cidrs.size())));
    }

    const std::string directives = split ? split->localNetworkDirectivesForSplitMode(mode) : "";
    if (!directives.empty() && !(split && split->localNetworkAccess())) {
        appendLog(L("Local network access is off"));
    }
    // Built anew on each attempt, so a retry picks up split tunnel or local network settings
    // changed during the wait. A missing configuration becomes empty text.
    const std::string config = configWithKOVAMetadata(configContent.value_or("")) + directives;

    // An ok reply means only that the helper took the request. The state stays Connecting until
    // the helper reports a change through helperClient.
    auto finished = guarded([this](const HelperConnectReply& reply) {
        if (reply.ok) {
            appendLog(L("Connection starting..."));
            return;
        }
        appendLog(format(L("Connection failed: %s").c_str(),
                         reply.message.value_or(L("Unknown error")).c_str()));
        // A failed request takes the same path as a dropped tunnel, so retry, refusal and give-up
        // are decided in one place. The raw message is passed on, without the "Unknown error" used
        // for the log.
        handleHelperDisconnected(reply.message, reply.refused);
    });
    HelperClient* helper = helperClient();
    if (!helper) {
        // Not marked as refused, so a missing helper is retried with the usual delays, and each
        // retry asks for the client again.
        finished(HelperConnectReply{
            false, L("VPN service is not running — restart KOVA to repair it"), false});
        return;
    }
    // The helper answers on its reply thread; state is only touched on the main queue.
    helper->connectWithConfig(config, std::nullopt, std::nullopt, toInt(mode), cidrs,
                              [&q = queue(), finished](HelperConnectReply reply) {
                                  q.post([finished, reply] { finished(reply); });
                              });
}

void AppDelegate::disconnect() {
    // The two flags live differently. This one marks a single expected down report and is cleared
    // by that report or by the fallback; userWantsDisconnected stays set and holds off
    // auto-connect until a later connect() passes its checks.
    userInitiatedDisconnect = true;
    userWantsDisconnected = true;
    // The user's choice wins over a retry or a server list that is still awaited.
    pendingRetry_.cancel();
    connectAwaitsDirectory_ = false;
    appendLog(L("Disconnecting..."));

    // Runs whether the helper reports success or failure, as its result is ignored. Normally the
    // down report ends the session and the timer then finds nothing to do.
    auto answered = guarded([this] {
        queue().postAfter(
            secondsToDuration(kDisconnectFallbackSeconds), guarded([this] {
                // The flag is checked as well as the state because a new connect() within the five
                // seconds clears it; the old timer must not end that new attempt.
                if (connectionState == ConnectionState::Disconnected || !userInitiatedDisconnect) {
                    return;
                }
                appendLog(L("Disconnect fallback (no push event received)"));
                // Cleared here because the handler that normally does so has not run. If the
                // report still arrives later, it finds Disconnected and is ignored.
                userInitiatedDisconnect = false;
                transitionToState(ConnectionState::Disconnected, std::nullopt);
            }));
    });
    HelperClient* helper = helperClient();
    if (!helper) {
        answered();
        return;
    }
    // The reply thread must not touch the controller: it only hands over to the queue.
    helper->disconnectWithCompletion([&q = queue(), answered](bool) { q.post(answered); });
}

// ---- What the helper reports ----

void AppDelegate::helperClient(HelperClient&, int state, const Json& info) {
    switch (state) {
        case toInt(HelperStateCode::Down):
        // Both codes are handled alike. When both arrive for one teardown, the second normally
        // finds the state already Disconnected and does nothing.
        case toInt(HelperStateCode::DownAlt):
            handleHelperDisconnected(jsonString(info, "error"));
            break;
        case toInt(HelperStateCode::Connecting):
            // A tunnel the helper is already bringing up is adopted. In GettingReady or Connected
            // this report changes nothing, so it cannot pull the state backwards.
            if (connectionState == ConnectionState::Disconnected) {
                transitionToState(ConnectionState::Connecting, std::nullopt);
            }
            // A separate test rather than an else, so that the status text is also shown when the
            // state became Connecting just above.
            if (connectionState == ConnectionState::Connecting) {
                setConnectionStatus(L("Establishing secure tunnel…"));
            }
            break;
        case toInt(HelperStateCode::Up): {
            if (auto routes = jsonString(info, "routes"); routes && !routes->empty()) {
                std::size_t start = 0;
                // Equality is allowed so that the text after the last newline is handled. For
                // "a\n" the rounds start at 0 and 2; the second gives an empty line, which is
                // skipped, and start = 3 ends the loop.
                while (start <= routes->size()) {
                    std::size_t end = routes->find('\n', start);
                    if (end == std::string::npos) end = routes->size();
                    std::string line = routes->substr(start, end - start);
                    if (!line.empty()) appendLog("route: " + line);
                    start = end + 1;
                }
            }
            if (auto endpoint = jsonString(info, "endpoint"); endpoint && !endpoint->empty()) {
                appendLog("connected via " + *endpoint);
            }
            // An established tunnel is not yet Connected: the verification begun by this
            // transition has to succeed first.
            transitionToState(ConnectionState::GettingReady, std::nullopt);
            break;
        }
        default:
            break;
    }
}

void AppDelegate::helperClientConnectionLost(HelperClient&) {
    appendLog(L("Helper connection lost"));
    // A status request that failed with the connection may have ended the attempt
    // first, without a word: the loss is still the reason the user sees.
    if (connectionState == ConnectionState::Disconnected && !endedByUnreachableHelper_) return;
    // Cleared so that a second loss report while Disconnected stays silent.
    endedByUnreachableHelper_ = false;
    if (EventReporter* reporter = ports_.eventReporter) {
        reporter->reportError(std::string("helper_connection_lost"), currentServer,
                              connectedSeconds());
    }
    // The error text is what lets this transition through when the state is already Disconnected;
    // without it the call would return at once.
    transitionToState(ConnectionState::Disconnected, L("Helper connection lost"));
}

void AppDelegate::helperClientConnectionRestored(HelperClient&) {
    appendLog(L("Helper connection restored"));
    // The tunnel may have survived the lost connection. If the helper reports it as up, it is
    // adopted and verified again.
    syncStateWithHelper(nullptr);
}

// The order of the branches is the rule here: requested and sleep-related drops must be recognised
// before any failure branch, or they would be reported as errors and retried.
void AppDelegate::handleHelperDisconnected(const std::optional<std::string>& message,
                                           bool refused) {
    EventReporter* reporter = ports_.eventReporter;
    // A copy, because the change to Disconnected can clear currentServer.
    const std::optional<ServerRecord> server = currentServer;

    // 1. Requested.
    if (userInitiatedDisconnect) {
        // Consumed even when the state is already Disconnected, so that it cannot mark a later,
        // unrelated drop as requested.
        userInitiatedDisconnect = false;
        sleepTeardownPending_ = false;
        // A pending switch wins over the state: switching from Connected reports "switch_server",
        // a plain disconnect from there "user", and one during Connecting or GettingReady
        // "cancel".
        std::string reason = pendingSwitchProfile                            ? "switch_server"
                             : connectionState == ConnectionState::Connected ? "user"
                                                                             : "cancel";
        if (reporter) reporter->reportDisconnect(reason, server, connectedSeconds());
        if (pendingSwitchProfile) {
            // Taken out and reset before anything else runs, so that code reached from the
            // transition or from applyProfile does not find the same switch still pending.
            Json entry = std::move(*pendingSwitchProfile);
            pendingSwitchProfile.reset();
            transitionToState(ConnectionState::Disconnected, std::nullopt);
            applyProfile(entry);
        } else {
            transitionToState(ConnectionState::Disconnected, std::nullopt);
        }
        return;
    }
    // 2. Sleeping, or the report of the sleep's disconnect arriving after the wake: the
    // wake handler reconnects, and this is no failed attempt.
    if (systemIsSleeping || sleepTeardownPending_) {
        sleepTeardownPending_ = false;
        // Only an established session is reported as ended by sleep; an attempt cut short by it
        // leaves no report.
        if (connectionState == ConnectionState::Connected && reporter) {
            reporter->reportDisconnect(std::string("sleep"), server, connectedSeconds());
        }
        transitionToState(ConnectionState::Disconnected, std::nullopt);
        // The wake came first and was waiting for this report. The state must be Disconnected
        // before reconnecting, and the time limit on the wait is cancelled because the wait is
        // over.
        if (reconnectAfterTeardown_) {
            reconnectAfterTeardown_ = false;
            sleepTeardownBound_.cancel();
            reconnectAfterWake();
        }
        return;
    }
    // Nothing is under way: a late report of a teardown already handled (after the
    // disconnect fallback, a second code for the same teardown, the cleanup disconnect
    // when the helper becomes ready) must not start a connection the user never asked for.
    if (connectionState == ConnectionState::Disconnected) return;
    // 3. The server refuses this application version: never retried.
    if (message && *message == "VERSION_OUTDATED") {
        lastConnectionFailed = true;
        if (reporter) {
            // The last argument tells the reporter whether a retry follows: true in step 6, false
            // wherever the attempt ends.
            reporter->reportFailure(std::string("VERSION_OUTDATED"), std::string("connect"), server,
                                    attemptElapsedMs(), false);
        }
        // The bare code is passed on as the error text, neither translated nor replaced by the
        // general message.
        transitionToState(ConnectionState::Disconnected, std::string("VERSION_OUTDATED"));
        return;
    }
    // The helper refuses this configuration on its own rules: the same text would be
    // refused again, so its reason is shown at once.
    if (refused) {
        lastConnectionFailed = true;
        if (reporter) {
            reporter->reportFailure(errorOrUnknown(message), std::string("connect"), server,
                                    attemptElapsedMs(), false);
        }
        transitionToState(ConnectionState::Disconnected,
                          message && !message->empty() ? *message : failedToConnectMessage());
        return;
    }
    // 4. An established tunnel broke: no retry.
    if (connectionState == ConnectionState::Connected) {
        // Keeps autoConnectIfEnabled from starting again after a failure.
        lastConnectionFailed = true;
        if (reporter) reporter->reportError(errorOrUnknown(message), server, connectedSeconds());
        transitionToState(ConnectionState::Disconnected, message ? *message : L("Connection lost"));
        return;
    }
    // 5. Drops while verifying: the third one ends the attempt.
    if (connectionState == ConnectionState::GettingReady) {
        // Counted before the test, so drops 1 and 2 go on to the retry below and drop 3 stops
        // here. The count survives the return to Connecting; only connect() and reaching Connected
        // clear it.
        ++gettingReadyCycleCount;
        if (gettingReadyCycleCount >= kGettingReadyCycleLimit) {
            appendLog(L("Getting Ready cycles exhausted"));
            lastConnectionFailed = true;
            if (reporter) {
                reporter->reportFailure(errorOrUnknown(message), std::string("handshake"), server,
                                        attemptElapsedMs(), false);
            }
            transitionToState(ConnectionState::Disconnected, failedToConnectMessage());
            return;
        }
    }
    // 6. Retry with the same configuration.
    if (connectRetryCount <= kMaxRetries - 1 && networkAvailable) {
        // Read before the transition below sets the state to Connecting, after which the two
        // phases could not be told apart.
        const bool verifying = connectionState == ConnectionState::GettingReady;
        if (reporter) {
            reporter->reportFailure(errorOrUnknown(message),
                                    std::string(verifying ? "handshake" : "connect"), server,
                                    attemptElapsedMs(), true);
        }
        ++connectRetryCount;
        const int n = connectRetryCount;
        const double delay = retryDelaySeconds(n);
        appendLog(format(L("Retrying connection (%ld/%d) in %.0fs...").c_str(),
                         static_cast<long>(n), kMaxRetries, delay));
        transitionToState(ConnectionState::Connecting, std::nullopt);
        // The handle is kept so that connect() and disconnect() can cancel the wait, and so that
        // attemptBetweenSteps can tell that a retry is waiting.
        pendingRetry_ = queue().postAfter(secondsToDuration(delay), guarded([this] {
                                              pendingRetry_ = TaskHandle();
                                              // The state may have moved on during the wait, for
                                              // instance when a status request found a tunnel and
                                              // adopted it. A second attempt must not start then.
                                              if (connectionState == ConnectionState::Connecting) {
                                                  performConnect();
                                              }
                                          }));
        return;
    }
    // 7. Give up.
    appendLog(networkAvailable ? L("Connection retries exhausted")
                               : L("No network — not retrying"));
    if (message && !message->empty()) appendLog(L("Last error: ") + *message);
    lastConnectionFailed = true;
    std::string reason = errorOrUnknown(message);
    // Silence during Connecting is reported as a timeout. A drop without a message in GettingReady
    // stays "unknown". The user sees the general text either way.
    if (connectionState == ConnectionState::Connecting && reason == "unknown") reason = "timeout";
    if (reporter) {
        reporter->reportFailure(reason, std::string("connect"), server, attemptElapsedMs(), false);
    }
    transitionToState(ConnectionState::Disconnected, failedToConnectMessage());
}

// ---- The one place the state changes ----

void AppDelegate::transitionToState(ConnectionState state,
                                    const std::optional<std::string>& errorInfo) {
    // Repeated reports of the same state do no work twice. With an error text the rest runs even
    // for an unchanged state, which is why the one-time effects below compare with previous.
    if (!errorInfo && state == connectionState) return;
    const ConnectionState previous = connectionState;
    connectionState = state;
    endedByUnreachableHelper_ = false;
    StatusMenu& menu = statusMenu();
    // GettingReady and Connected are the states with a tunnel; verification's first
    // request follows at once, so the old connections go first.
    auto tunnelUp = [](ConnectionState s) {
        return s == ConnectionState::GettingReady || s == ConnectionState::Connected;
    };
    // Fires when a tunnel appears or goes away: Connecting to GettingReady does, GettingReady to
    // Connected does not.
    if (tunnelUp(previous) != tunnelUp(state) && ports_.networkPathChanged) {
        ports_.networkPathChanged();
    }

    switch (state) {
        case ConnectionState::Disconnected:
            menu.setTitle(MenuItem::Connect, L("Connect"));
            menu.setSymbol(MenuItem::Connect, "bolt.fill");
            // Without an error this clears the old one, so a requested disconnect does not keep
            // showing an earlier failure.
            lastErrorMessage = errorInfo;
            stopTrafficPolling();
            // An error may arrive when the state is already Disconnected; the sound must not play
            // again for it.
            if (previous != ConnectionState::Disconnected) playDisconnectSound();
            break;
        case ConnectionState::Connecting:
            menu.setTitle(MenuItem::Connect, L("Connecting..."));
            lastErrorMessage.reset();
            break;
        case ConnectionState::GettingReady:
            menu.setTitle(MenuItem::Connect, L("Connecting..."));
            lastErrorMessage.reset();
            fetchGeoInfo();
            break;
        case ConnectionState::Connected: {
            // Taken before the counter is cleared below: a success on the second retry reports 3
            // attempts.
            const int attempts = connectRetryCount + 1;
            menu.setTitle(MenuItem::Connect, L("Disconnect"));
            menu.setSymbol(MenuItem::Connect, "bolt.slash.fill");
            lastErrorMessage.reset();
            connectRetryCount = 0;
            gettingReadyCycleCount = 0;
            lastConnectionFailed = false;
            updateCountrySelectorFromDirectory(cachedDirectory);
            startTrafficPolling();
            // Guards the start of the session: a repeated Connected must not restart its clock,
            // report a second success or play the sound again.
            if (previous != ConnectionState::Connected) {
                sessionStartDate = queue().now();
                if (EventReporter* reporter = ports_.eventReporter) {
                    reporter->reportSuccess(currentServer, attemptElapsedMs(), attempts,
                                            verificationResult.value_or("unverified"));
                }
                // Used for one report only, so the next session cannot inherit this result.
                verificationResult.reset();
                playConnectSound();
            }
            break;
        }
    }
    // Depends on the helper alone, not on the state, so the item stays enabled during an attempt.
    menu.setEnabled(MenuItem::Connect, helperReady);
    menu.updateStatusItemAppearance(state == ConnectionState::Connected);

    if (MainWindowView* window = mainWindow()) {
        Json info = Json::object();
        if (errorInfo) {
            info["error"] = *errorInfo;
        } else if (state == ConnectionState::Connecting && connectRetryCount > 0) {
            info["retryCount"] = connectRetryCount;
            info["maxRetries"] = kMaxRetries;
        }
        window->updateServiceState(state, info);
    }
    // The server belongs to the ended session and the directory path chooses again. Callers that
    // need it must read it before this transition.
    if (state == ConnectionState::Disconnected && usingServerProfile && !usingCustomProfile) {
        currentServer.reset();
    }
    updateSleepHold();
}

// Sends the unchanged state again with an optional note. It goes under "statusMessage", not
// "error", and does not touch lastErrorMessage.
void AppDelegate::updateUIForCurrentState(const std::optional<std::string>& message) {
    if (MainWindowView* window = mainWindow()) {
        Json info = Json::object();
        if (message) info["statusMessage"] = *message;
        window->updateServiceState(connectionState, info);
    }
}

// ---- Helper synchronisation ----

bool AppDelegate::attemptBetweenSteps() const {
    // Waiting for its retry or for the server list, an attempt has no tunnel, and the
    // helper truly reports none: that report must not end it.
    return connectionState == ConnectionState::Connecting &&
           (retryIsWaiting() || connectAwaitsDirectory_);
}

// Brings the state in line with what the helper reports. The completion runs on each path, even
// when nothing changes.
void AppDelegate::syncStateWithHelper(std::function<void()> completion) {
    auto apply = guarded([this, completion](const std::string& status) {
        // Read when the answer is handled, not when the question was asked, since the state may
        // have changed in between.
        const ConnectionState s = connectionState;
        lastHelperStatus_ = status;
        const bool tunnelReported = status == "Connected" || status == "Connecting";
        if (sleepTeardownPending_ && tunnelReported) {
            // The tunnel of before the sleep, on its way down: not one to adopt.
        } else if (status == "Connected") {
            // From GettingReady or Connected nothing is done: going back would verify a tunnel
            // that is already being verified or in use.
            if (s == ConnectionState::Disconnected || s == ConnectionState::Connecting) {
                transitionToState(ConnectionState::GettingReady, std::nullopt);
            }
        } else if (status == "Connecting") {
            if (s == ConnectionState::Disconnected) {
                transitionToState(ConnectionState::Connecting, std::nullopt);
            }
        } else if (s != ConnectionState::Disconnected && !attemptBetweenSteps()) {
            transitionToState(ConnectionState::Disconnected, std::nullopt);
            // Set after the transition, which clears it. It lets helperClientConnectionLost still
            // show its reason although the state is already Disconnected.
            endedByUnreachableHelper_ = status == "Error";
        }
        if (completion) completion();
    });
    HelperClient* helper = helperClient();
    if (!helper) {
        // A missing client counts as an error status. Here the completion runs before this method
        // returns, while with a client it runs later on the queue.
        apply("Error");
        return;
    }
    helper->getStatusWithCompletion([&q = queue(), apply](std::string status, Json) {
        q.post([apply, status] { apply(status); });
    });
}

// ---- Auto-connect ----

bool AppDelegate::shouldAutoConnect() const {
    // The namespace is needed: inside the class the member of the same name hides the free
    // function.
    return kova::shouldAutoConnect(defaults());
}

void AppDelegate::autoConnectIfEnabled() {
    if (uiMode == UIMode::Server) return;
    // Set only once all conditions hold, so a call that comes too early, say before the helper is
    // ready, uses nothing up and a later call can still connect.
    if (autoConnectDone) return;
    if (!helperReady) return;
    if (!probeDate) return;
    if (!shouldAutoConnect()) return;
    if (!configContent && !cachedIdentity) return;
    if (connectionState != ConnectionState::Disconnected) return;
    if (lastConnectionFailed) return;
    // A user's disconnect outranks the auto-connect setting until connect() clears the flag.
    if (userWantsDisconnected) return;
    if (!networkAvailable) return;
    // Set before connect(), which may stop at a modal question; a further call in the meantime
    // then returns early.
    autoConnectDone = true;
    appendLog(L("Auto-connecting..."));
    connect();
}

}  // namespace kova
