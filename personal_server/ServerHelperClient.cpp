/*
 * Carries the agent's requests to the daemon as named operations with JSON arguments over one
 * connection, made on first use, and installs the daemon when it is absent or answers with another
 * version. Callbacks from the connection and the installer post their outcome to the main queue,
 * where the completions run and the connection is replaced. Work posted this way holds a weak
 * pointer to alive_ and does nothing once the client is gone. A generation number ties each
 * failure report to the connection it came from.
 */
#include "personal_server/ServerHelperClient.h"

#include <chrono>
#include <utility>

#include "core/Files.h"
#include "kova/BuildSettings.h"

namespace kova {

namespace {

// The longer limit decides whether to install over a silent daemon; the shorter one only serves a
// question about the version.
constexpr auto kEnsureVersionTimeout = std::chrono::seconds(8);
constexpr auto kInstalledVersionTimeout = std::chrono::seconds(2);
constexpr auto kStaleRemovalSettle = std::chrono::seconds(1);

// The reply's values decoded by `decode`, or the connection's error.
template <typename Decode>
auto decoded(const Result<Json>& reply, Decode decode) -> decltype(decode(reply.value())) {
    // Transport errors and decoding errors leave in the same Result, so callers handle both in one
    // branch.
    if (!reply) return reply.error();
    return decode(reply.value());
}

}  // namespace

ServerHelperClientSettings ServerHelperClientSettings::installed() {
    return ServerHelperClientSettings{joinPath(build::kRunDir, kServerSocketName),
                                      std::string(build::kServerDaemonPath),
                                      std::string(build::kBuildNumber)};
}

ServerHelperClient::ServerHelperClient(MainQueue& queue, SystemLog& systemLog,
                                       UserDefaults& defaults, ServiceInstaller& installer,
                                       ServerHelperClientSettings settings)
    : queue_(queue),
      systemLog_(systemLog),
      defaults_(defaults),
      installer_(installer),
      settings_(std::move(settings)) {}

ServerHelperClient::~ServerHelperClient() {
    // Joins the reply thread, so no callback can reach a half-destroyed client; what
    // it posts finds alive_ gone by the time the queue runs it.
    connection_.reset();
}

// A socket given from outside counts as installed without looking for the daemon's file.
bool ServerHelperClient::isDaemonInstalled() const {
    return settings_.givenSocket || fileExists(settings_.daemonPath);
}

ipc::IpcConnection& ServerHelperClient::getConnection() {
    if (!connection_) {
        connection_ = std::make_unique<ipc::IpcConnection>(settings_.socketPath);
        // Raised for each new connection and captured by its handlers, so that a late report can
        // be told from one about the current connection.
        const std::uint64_t generation = ++connectionGeneration_;
        std::weak_ptr<int> alive = alive_;
        auto wentAway = [this, alive, generation] {
            // The reset is left to the main queue: destroying the connection joins the reply
            // thread, which must not happen from a callback on that thread.
            queue_.post([this, alive, generation] {
                if (alive.lock()) connectionWentAway(generation);
            });
        };
        connection_->setInterruptionHandler(wentAway);
        connection_->setInvalidationHandler(wentAway);
        connection_->setPushHandler([this](const std::string& operation, const Json& arguments) {
            if (operation != kServerOpHostStateDidChange) return;
            // Decoded before posting; a push that cannot be decoded is dropped.
            auto status = decodeHostStatus(arguments);
            if (status) hostStateDidChange(status.value().state, status.value().info);
        });
    }
    return *connection_;
}

// One failure can be reported several times, by either handler and by a failed call. If connection
// 3 fails and 4 has been made since, the late report about 3 changes nothing.
void ServerHelperClient::connectionWentAway(std::uint64_t generation) {
    // The next operation makes a new connection; one made since is left alone.
    if (connection_ && generation == connectionGeneration_) connection_.reset();
}

// Needed after an installation: getConnection() would otherwise go on using a connection to the
// replaced daemon.
void ServerHelperClient::dropConnection() {
    if (!connection_) return;
    // Quietly: nothing is waiting to hear that this one went away.
    connection_->removeHandlers();
    connection_->invalidate();
    connection_.reset();
}

void ServerHelperClient::hostStateDidChange(std::int64_t state, const Json& info) {
    std::weak_ptr<int> alive = alive_;
    queue_.post([this, alive, state, info] {
        // The delegate is looked up when the posted work runs, so one that was cleared in the
        // meantime is not called.
        if (alive.lock() && delegate_) delegate_->serverHelperClient(*this, state, info);
    });
}

// The common path of all operations except the version question. `done` gets the reply or the
// error on the main queue, and is not called if the client was destroyed first.
void ServerHelperClient::send(const char* operation, Json arguments,
                              std::function<void(Result<Json>)> done) {
    std::weak_ptr<int> alive = alive_;
    ipc::IpcConnection& connection = getConnection();
    // Read after getConnection(), which may just have raised it.
    const std::uint64_t generation = connectionGeneration_;
    connection.call(
        operation, std::move(arguments),
        [this, alive, generation, done = std::move(done)](Result<Json> reply) {
            queue_.post([this, alive, generation, done, reply = std::move(reply)] {
                if (!alive.lock()) return;
                if (!reply) {
                    systemLog_.write("net.kova.server socket error: " + reply.error().message);
                    // Its handlers will say the same, possibly after the
                    // next operation went out: drop it now.
                    connectionWentAway(generation);
                }
                // Runs after a broken connection was dropped, so an operation sent from within it
                // gets a new one.
                done(reply);
            });
        });
}

void ServerHelperClient::configureWithServerBinary(const std::string& serverBinary,
                                                   const std::string& config,
                                                   const ServerPKIEntries& pki, int port,
                                                   ConfigureCompletion completion) {
    ServerConfigureRequest request{serverBinary, config, pki, port};
    send(kServerOpConfigure, encodeConfigureRequest(request),
         [completion = std::move(completion)](const Result<Json>& r) {
             auto reply = decoded(r, decodeConfigureReply);
             if (!reply) {
                 // A lost connection or an unreadable reply looks to the agent like a refusal with
                 // a message; the port forward then counts as not open.
                 completion(false, false, reply.error().message);
                 return;
             }
             completion(reply.value().ok, reply.value().portForwardOpen, reply.value().error);
         });
}

void ServerHelperClient::deconfigureWithCompletion(OkCompletion completion) {
    send(kServerOpDeconfigure, Json::object(),
         [completion = std::move(completion)](const Result<Json>& r) {
             auto ok = decoded(r, decodeOkReply);
             // False covers a refusal, a lost connection and an unreadable reply alike; the caller
             // cannot tell them apart.
             completion(ok && ok.value());
         });
}

void ServerHelperClient::startServerWithCompletion(StartCompletion completion) {
    send(kServerOpStartServer, Json::object(),
         [completion = std::move(completion)](const Result<Json>& r) {
             auto reply = decoded(r, decodeStartReply);
             if (!reply) {
                 completion(false, reply.error().message);
                 return;
             }
             completion(reply.value().ok, reply.value().error);
         });
}

void ServerHelperClient::stopServerWithCompletion(OkCompletion completion) {
    send(kServerOpStopServer, Json::object(),
         [completion = std::move(completion)](const Result<Json>& r) {
             auto ok = decoded(r, decodeOkReply);
             completion(ok && ok.value());
         });
}

void ServerHelperClient::setLANAccess(std::int64_t mode, const std::optional<std::string>& ownerCN,
                                      OkCompletion completion) {
    send(kServerOpSetLANAccess,
         encodeLANAccessRequest(ServerLANAccessRequest{mode, ownerCN.value_or("")}),
         [completion = std::move(completion)](const Result<Json>& r) {
             auto ok = decoded(r, decodeOkReply);
             completion(ok && ok.value());
         });
}

void ServerHelperClient::getHostStatusWithCompletion(StatusCompletion completion) {
    send(kServerOpGetHostStatus, Json::object(),
         [completion = std::move(completion)](const Result<Json>& r) {
             auto status = decoded(r, decodeHostStatus);
             if (!status) {
                 // A failed request still completes, as state 3 with the reason under "error", so
                 // a caller that polls is not left waiting.
                 completion(3, Json{{"error", status.error().message}});
                 return;
             }
             completion(status.value().state, status.value().info);
         });
}

// Yields the daemon's version, or none after an error, an unreadable reply or the timeout. It
// calls the connection directly because send() has no time limit.
void ServerHelperClient::askVersion(Duration timeout, VersionCompletion done) {
    // Reply, error and timer race; the first to reach the main queue decides. The
    // flag is only touched there.
    auto decided = std::make_shared<bool>(false);
    // Copied into both the timer and the reply handler; the shared flag is what lets the copies
    // know of each other.
    auto decide = [decided, done = std::move(done)](std::optional<std::string> version) {
        if (*decided) return;
        *decided = true;
        done(std::move(version));
    };
    std::weak_ptr<int> alive = alive_;
    // Set before the call goes out, so that the reply handler can capture the handle and cancel
    // it.
    TaskHandle timer = queue_.postAfter(timeout, [alive, decide] {
        if (alive.lock()) decide(std::nullopt);
    });
    getConnection().call(kServerOpGetVersion, Json::object(),
                         [this, alive, decide, timer](const Result<Json>& reply) {
                             std::optional<std::string> version;
                             auto answer = decoded(reply, decodeServerVersionReply);
                             if (answer) version = answer.value();
                             queue_.post([alive, decide, timer, version]() mutable {
                                 if (!alive.lock()) return;
                                 timer.cancel();
                                 decide(version);
                             });
                         });
}

// Cheapest answer first: no daemon means install, a remembered version equal to the app's means
// done within this call, and otherwise the daemon itself is asked.
void ServerHelperClient::ensureInstalledWithCompletion(InstallCompletion completion) {
    const std::string appVersion = settings_.appVersion;
    if (!isDaemonInstalled()) {
        installDaemonWithCompletion(std::move(completion));
        return;
    }
    const auto remembered = defaults_.string(kServerDaemonVersionKey);
    // A given socket never takes this shortcut, since the remembered version describes the
    // installed daemon and not the one behind that socket.
    if (!settings_.givenSocket && remembered && !remembered->empty() && *remembered == appVersion) {
        completion(true, std::nullopt);
        return;
    }
    // With app version "120", a daemon that says "119" and one that stays silent for 8 s both lead
    // to an installation.
    askVersion(kEnsureVersionTimeout,
               [this, appVersion, completion](std::optional<std::string> version) {
                   // "0" is what a daemon without a build number says; it never matches.
                   if (version && !version->empty() && *version == appVersion) {
                       // Remembered so that the next call can skip the question.
                       if (!settings_.givenSocket) defaults_.set(kServerDaemonVersionKey, *version);
                       completion(true, std::nullopt);
                       return;
                   }
                   installDaemonWithCompletion(completion);
               });
}

void ServerHelperClient::installDaemonWithCompletion(InstallCompletion completion) {
    installAttempt(false, std::move(completion));
}

// One try at installing. `retry` is false the first time and true after an old registration was
// removed, which limits the removal to one round.
void ServerHelperClient::installAttempt(bool retry, InstallCompletion completion) {
    std::weak_ptr<int> alive = alive_;
    if (settings_.givenSocket) {
        // Installing our own daemon would not make the one at that socket answer.
        systemLog_.write("net.kova.server at " + settings_.socketPath +
                         " was given on the command line, so it is not installed");
        // Posted rather than called here, so this failure arrives after the call has returned.
        queue_.post([alive, socket = settings_.socketPath, completion = std::move(completion)] {
            if (!alive.lock()) return;
            completion(false, Error{"KOVAServerHelperClient", 1,
                                    "The personal-server daemon at " + socket +
                                        " (--server-socket) does not answer as this version "
                                        "expects; start it again, or start KOVA without "
                                        "--server-socket"});
        });
        return;
    }
    installer_.installService(
        settings_.label,
        [this, alive, retry, completion = std::move(completion)](std::optional<Error> error) {
            queue_.post([this, alive, retry, completion, error] {
                if (!alive.lock()) return;
                if (!error) {
                    // An empty version is not remembered; the check in
                    // ensureInstalledWithCompletion would not accept it anyway.
                    if (!settings_.appVersion.empty()) {
                        defaults_.set(kServerDaemonVersionKey, settings_.appVersion);
                    }
                    // The next operation reaches the new daemon.
                    dropConnection();
                    completion(true, std::nullopt);
                    return;
                }
                // Forgotten on failure, so the next call asks the daemon again instead of trusting
                // an old entry.
                defaults_.remove(kServerDaemonVersionKey);
                systemLog_.write("net.kova.server install failed: " + error->message);
                // Only a registration error can come from an old unit. Any other error, or a
                // second failure, is final.
                if (retry || error->domain != kServiceRegistrationErrorDomain) {
                    completion(false, error);
                    return;
                }
                // An older unit of the same name is in the way: remove it, try once more.
                removeStaleWithCompletion([this, completion, error](bool removed) {
                    if (!removed) {
                        // Reports the installation's error, as the removal was only an attempt to
                        // get past it.
                        completion(false, error);
                        return;
                    }
                    installAttempt(true, completion);
                });
            });
        });
}

// Gives true only once the removal succeeded and the pause of 1 s has passed; an error gives false
// without the pause.
void ServerHelperClient::removeStaleWithCompletion(std::function<void(bool)> completion) {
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

void ServerHelperClient::getInstalledVersionWithCompletion(VersionCompletion completion) {
    if (!isDaemonInstalled()) {
        std::weak_ptr<int> alive = alive_;
        // Posted, so the completion runs after the call returns, as it does when the daemon has to
        // be asked.
        queue_.post([alive, completion = std::move(completion)] {
            if (alive.lock()) completion(std::nullopt);
        });
        return;
    }
    askVersion(kInstalledVersionTimeout, std::move(completion));
}

}  // namespace kova
