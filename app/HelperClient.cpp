/*
 * Carries requests to the VPN helper over one connection, created on demand, and turns replies,
 * failures and state reports into completions and delegate calls. Replies arrive on the
 * connection's reply thread, while the connection pointer and the delegate belong to the main
 * queue, so work that touches them is posted there, guarded by a weak reference to alive_. Three
 * atomics shared by both threads (an answer count, an established flag and a loss-reported flag)
 * decide when a loss or a restoration is announced. Installation runs through the service
 * installer, with one retry after a stale registration was removed.
 */
#include "app/HelperClient.h"

#include <chrono>

#include "core/Files.h"
#include "core/Localization.h"
#include "ipc/IpcError.h"
#include "kova/BuildSettings.h"

namespace kova {

namespace {
// Bounds the wait for a version reply; a helper that stays silent longer is treated as one that
// needs installing.
constexpr auto kVersionCheckTimeout = std::chrono::seconds(2);
constexpr auto kStaleRemovalSettle = std::chrono::seconds(1);
}  // namespace

HelperClientSettings HelperClientSettings::installed() {
    return HelperClientSettings{joinPath(build::kRunDir, kHelperSocketName),
                                std::string(build::kHelperPath), std::string(build::kBuildNumber)};
}

std::string DescribeHelperError(const Error& error) {
    if (ipc::isConnectionUnavailable(error)) {
        return L("VPN service is not running — restart KOVA to repair it");
    }
    return error.message;
}

HelperClient::HelperClient(MainQueue& queue, SystemLog& systemLog, ServiceInstaller& installer,
                           HelperClientSettings settings)
    : queue_(queue), systemLog_(systemLog), installer_(installer), settings_(std::move(settings)) {}

HelperClient::~HelperClient() {
    // Joins the reply thread, so no callback can reach a half-destroyed client.
    connection_.reset();
}

bool HelperClient::isHelperInstalled() const {
    if (settings_.givenSocket || fileExists(settings_.helperPath)) return true;
    systemLog_.write("Helper not installed: file does not exist");
    return false;
}

ipc::IpcConnection& HelperClient::getConnection() {
    if (!connection_) {
        connection_ = std::make_unique<ipc::IpcConnection>(settings_.socketPath);
        // Used for comparing addresses and never dereferenced, so a queued task may hold it after
        // that connection is gone.
        const ipc::IpcConnection* which = connection_.get();
        std::weak_ptr<int> alive = alive_;
        auto handler = [this, alive, which] {
            // The count is read when the loss is noticed, not when the posted task runs. With 5
            // answers at the loss and a reply arriving before the task runs, the task finds 6,
            // sees the helper is back and leaves the connection alone.
            const auto answersSoFar = answers_.load();
            queue_.post([this, alive, which, answersSoFar] {
                if (alive.lock()) connectionWentAway(which, answersSoFar);
            });
        };
        connection_->setInterruptionHandler(handler);
        connection_->setInvalidationHandler(handler);
        connection_->setPushHandler([this](const std::string& op, const Json& args) {
            // Other operations are ignored, and a report that cannot be decoded is dropped without
            // counting as an answer.
            if (op != kOpVpnStateDidChange) return;
            auto report = decodeStateReport(args);
            if (report) vpnStateDidChange(report.value().state, report.value().info);
        });
    }
    return *connection_;
}

void HelperClient::connectionWentAway(const ipc::IpcConnection* which,
                                      std::uint64_t answersAtLoss) {
    // A handler of a connection that was already replaced has nothing to forget.
    if (connection_.get() != which) return;
    // The connection reconnected and the helper answered before this ran: it is
    // back, and reporting a loss now would outlast the restoration.
    if (answers_.load() != answersAtLoss) return;
    // Dropped before the flags are looked at, so a connection on which the helper never answered
    // is replaced too: the next getConnection() builds a new one.
    connection_.reset();
    bool expected = false;
    // Two conditions guard the report. A helper that never answered cannot be lost, and the
    // exchange lets just the first loss since the last answer through, so repeated losses without
    // an answer between them reach the delegate once.
    if (connectionWasEstablished_.load() &&
        connectionLossReported_.compare_exchange_strong(expected, true)) {
        if (delegate_) delegate_->helperClientConnectionLost(*this);
    }
}

// Runs on the reply thread as well as through vpnStateDidChange, hence the atomics. Clearing the
// loss flag with an exchange pairs each announced restoration with one reported loss, even when
// several replies come in together.
void HelperClient::noteHelperResponded() {
    answers_.fetch_add(1);
    connectionWasEstablished_.store(true);
    if (connectionLossReported_.exchange(false)) {
        std::weak_ptr<int> alive = alive_;
        queue_.post([this, alive] {
            // The delegate is read inside the task, not before posting, because the pointer
            // belongs to the main queue and may have changed or been cleared by then.
            if (alive.lock() && delegate_) delegate_->helperClientConnectionRestored(*this);
        });
    }
}

void HelperClient::vpnStateDidChange(int state, const Json& info) {
    // Noted first, so that after a loss the restoration is posted ahead of the state that belongs
    // to the restored helper.
    noteHelperResponded();
    std::weak_ptr<int> alive = alive_;
    queue_.post([this, alive, state, info] {
        if (alive.lock() && delegate_) delegate_->helperClient(*this, state, info);
    });
}

void HelperClient::connectWithConfig(const std::string& config,
                                     const std::optional<std::string>& username,
                                     const std::optional<std::string>& password, int splitMode,
                                     const std::optional<std::vector<std::string>>& routeCIDRs,
                                     ConnectReplyHandler completion) {
    // An absent route list is sent as an empty one, so the request does not distinguish the two.
    HelperConnectRequest request{config, username, password, splitMode,
                                 routeCIDRs.value_or(std::vector<std::string>{})};
    getConnection().call(kOpConnectWithConfig, encodeConnectRequest(request),
                         [this, completion = std::move(completion)](Result<Json> r) {
                             // The handler uses this without the alive check: it runs on the reply
                             // thread, which the destructor joins before the members go away. A
                             // failed call is not noted as a response, so it cannot announce a
                             // restoration.
                             if (!r) {
                                 log("net.kova.helper socket error: " + r.error().message);
                                 completion({false, DescribeHelperError(r.error()), false});
                                 return;
                             }
                             // Noted before decoding, since even a reply that makes no sense
                             // proves that something answered.
                             noteHelperResponded();
                             auto reply = decodeConnectReply(r.value());
                             if (!reply) {
                                 completion({false, reply.error().message, false});
                                 return;
                             }
                             completion(std::move(reply.value()));
                         });
}

// An unreachable helper, an undecodable reply and a refusal all reach the completion as false; a
// failed call is the one case of these that is also logged.
void HelperClient::disconnectWithCompletion(std::function<void(bool)> completion) {
    getConnection().call(kOpDisconnect, Json::object(),
                         [this, completion = std::move(completion)](Result<Json> r) {
                             if (!r) {
                                 log("net.kova.helper socket error: " + r.error().message);
                                 completion(false);
                                 return;
                             }
                             noteHelperResponded();
                             auto ok = decodeDisconnectReply(r.value());
                             completion(ok && ok.value());
                         });
}

// There is no separate error channel: failures arrive as the status "Error" with the description
// under "error" in the info, so callers must compare the status before using the info.
void HelperClient::getStatusWithCompletion(std::function<void(std::string, Json)> completion) {
    getConnection().call(
        kOpGetStatus, Json::object(), [this, completion = std::move(completion)](Result<Json> r) {
            if (!r) {
                log("net.kova.helper socket error: " + r.error().message);
                completion("Error", Json{{"error", DescribeHelperError(r.error())}});
                return;
            }
            noteHelperResponded();
            auto status = decodeStatusReply(r.value());
            if (!status) {
                completion("Error", Json{{"error", status.error().message}});
                return;
            }
            completion(status.value().status, status.value().info);
        });
}

// The completion's thread depends on the outcome: a missing helper completes at once on the
// caller's, before this returns, a timeout on the main queue, and a reply or error in the call's
// handler. An absent version with true means that none could be learned.
void HelperClient::checkHelperVersionWithCompletion(VersionCompletion completion) {
    if (!isHelperInstalled()) {
        completion(true, std::nullopt);
        return;
    }
    // Error, reply and timer race; the first to arrive completes, the rest do nothing.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The timer and the call handler both need the one completion, so they share it, as they share
    // the flag that lets one of them use it.
    auto shared = std::make_shared<VersionCompletion>(std::move(completion));
    std::weak_ptr<int> alive = alive_;
    TaskHandle timer = queue_.postAfter(kVersionCheckTimeout, [this, alive, done, shared] {
        if (!alive.lock() || done->exchange(true)) return;
        log("Helper version check timed out");
        (*shared)(true, std::nullopt);
    });
    const std::string expected = settings_.expectedVersion;
    getConnection().call(
        kOpGetVersion, Json::object(),
        [this, done, shared, timer, expected](Result<Json> r) mutable {
            if (done->exchange(true)) return;
            timer.cancel();
            // A failed call and an undecodable reply are folded into one result, so both take the
            // path that asks for installation.
            auto version = r ? decodeVersionReply(r.value()) : Result<std::string>(r.error());
            if (!version) {
                log("Helper socket error: " + version.error().message);
                (*shared)(true, std::nullopt);
                return;
            }
            noteHelperResponded();
            const std::string& v = version.value();
            if (v == expected) {
                log("Helper version OK: " + v);
            } else {
                log("Helper version mismatch: installed=" + v + ", expected=" + expected);
            }
            (*shared)(v != expected, v);
        });
}

void HelperClient::installHelperWithCompletion(InstallCompletion completion) {
    // Attempt 0 is the one that may repair a stale registration; the retry passes 1, which rules
    // out a second repair and so ends the recursion.
    installHelperAttempt(0, std::move(completion));
}

void HelperClient::installHelperAttempt(int attempt, InstallCompletion completion) {
    if (settings_.givenSocket) {
        // Installing our own helper would not make the one at that socket answer.
        log("Helper at " + settings_.socketPath +
            " is not ready; it was given on the command "
            "line, so it is not installed");
        std::weak_ptr<int> alive = alive_;
        // Posted rather than called directly, so that the caller gets its answer on the main queue
        // after this method has returned, as it does from a real installation.
        queue_.post([alive, socket = settings_.socketPath, completion = std::move(completion)] {
            if (!alive.lock()) return;
            completion(false, Error{"KOVAHelperClient", 1,
                                    "The VPN helper at " + socket +
                                        " (--helper-socket) does not answer as this version "
                                        "expects; start it again, or start KOVA without "
                                        "--helper-socket"});
        });
        return;
    }
    log(format("Installing helper (attempt %d)...", attempt + 1));
    std::weak_ptr<int> alive = alive_;
    installer_.installService(
        settings_.label,
        [this, alive, attempt, completion = std::move(completion)](std::optional<Error> error) {
            // The installer's answer is moved to the main queue because the steps below replace
            // connection_, which belongs there.
            queue_.post([this, alive, attempt, completion, error] {
                if (!alive.lock()) return;
                if (!error) {
                    log("Helper installed successfully");
                    // The old connection may point at the replaced helper: drop it
                    // quietly so that no loss is reported and the next call
                    // reaches the new one.
                    if (connection_) {
                        connection_->removeHandlers();
                        connection_->invalidate();
                        connection_.reset();
                    }
                    completion(true, std::nullopt);
                    return;
                }
                log("Failed to install helper: " + error->message);
                // Other kinds of error, and a registration error on the retry, go straight to the
                // completion.
                if (attempt == 0 && error->domain == kServiceRegistrationErrorDomain) {
                    log("Attempting to remove stale systemd registration...");
                    // Needs no alive check of its own, since removeStaleHelperWithAuth calls back
                    // only after making one on the main queue.
                    removeStaleHelperWithAuth([this, completion, error](bool ok) {
                        if (!ok) {
                            // Passes on the registration error that started the repair, not the
                            // reason the removal failed.
                            completion(false, error);
                            return;
                        }
                        log("Stale registration removed, retrying service installation...");
                        installHelperAttempt(1, completion);
                    });
                    return;
                }
                completion(false, error);
            });
        });
}

// Calls back on the main queue, with false as soon as the removal fails and with true after the
// settling delay. If the client is destroyed meanwhile, the completion is never called.
void HelperClient::removeStaleHelperWithAuth(std::function<void(bool)> completion) {
    std::weak_ptr<int> alive = alive_;
    installer_.removeStaleRegistration(
        settings_.label,
        [this, alive, completion = std::move(completion)](std::optional<Error> error) {
            queue_.post([this, alive, completion, error] {
                if (!alive.lock()) return;
                if (error) {
                    completion(false);
                    return;
                }
                // Give the service manager a moment to let go of the old unit.
                queue_.postAfter(kStaleRemovalSettle, [alive, completion] {
                    if (alive.lock()) completion(true);
                });
            });
        });
}

}  // namespace kova
