/*
 * Keeps a pretend tunnel's state on one queue while an IPC server delivers requests from its own
 * thread. handleRequest passes each request to dispatchHelperRequest; connecting, disconnecting
 * and status then post tasks that read or change the state and reply. Each accepted connect takes
 * a new generation number, which a delayed "up" task compares before acting, so a superseded
 * attempt cannot bring up a later tunnel. The connection list is the exception to the queue rule:
 * both threads use it, under its own mutex, so that report can reach every open client.
 */
#include "tools/kova-scripted-helper/ScriptedHelper.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "core/LogText.h"
#include "helper/ProfileFilter.h"
#include "helper/SplitRoutes.h"
#include "kova/BuildSettings.h"

namespace kova {

namespace {

// Clients receive these numbers as the state argument of vpnStateDidChange. The Tunnel enum is
// separate and is never cast to them, so reordering it does not alter what is sent.
constexpr int kStateDown = 0;
constexpr int kStateConnecting = 1;
constexpr int kStateUp = 2;

// This user only, whatever program connects: the peer is no more privileged than we are.
ipc::PeerPolicy thisUserOnly() {
    ipc::PeerPolicy policy;
    policy.allowedUids = {::getuid()};
    policy.checkProgram = false;
    return policy;
}

}  // namespace

// Compares the whole first word, so "remote-cert-tls server" does not match, while "remote host1
// 1194" yields "host1". A "remote" with no host after it is passed over and the search goes on.
std::optional<std::string> firstRemoteHost(const std::string& config) {
    std::istringstream lines(config);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, host;
        if (words >> keyword >> host && keyword == "remote") return host;
    }
    return std::nullopt;
}

ScriptedHelper::ScriptedHelper(MainQueue& queue, SystemLog& log, ScriptedHelperOptions options)
    : queue_(queue), log_(log), options_(std::move(options)) {
    // Filled in once here, so getVersion can return the field without a check.
    if (options_.version.empty()) options_.version = std::string(build::kBuildNumber);
}

ScriptedHelper::~ScriptedHelper() {
    // Runs while all members still exist, because the server holds references to this object and
    // its log.
    stop();
}

// Calling this while a server exists changes nothing and reports success. After a failure the
// server is dropped, so a later call makes a fresh attempt.
std::optional<Error> ScriptedHelper::start() {
    if (server_) return std::nullopt;
    ipc::IpcServerOptions serverOptions{options_.socketPath, 0600, thisUserOnly(),
                                        "kova-scripted-helper: "};
    // The cast is made here because IpcServerHandler is a private base: the conversion is allowed
    // inside this class but not inside make_unique.
    server_ = std::make_unique<ipc::IpcServer>(std::move(serverOptions),
                                               static_cast<ipc::IpcServerHandler&>(*this), log_);
    if (auto error = server_->start()) {
        server_.reset();
        return error;
    }
    return std::nullopt;
}

void ScriptedHelper::stop() {
    // The server is stopped before the mutex is taken, since connectionClosed needs the same
    // mutex. The tunnel state is left as it is.
    if (server_) server_->stop();
    server_.reset();
    std::lock_guard lock(connectionsMutex_);
    connections_.clear();
}

void ScriptedHelper::connectWithConfig(const std::string& config, const std::optional<std::string>&,
                                       const std::optional<std::string>&, int splitMode,
                                       const std::vector<std::string>& routeCIDRs,
                                       ConnectReplyHandler withReply) {
    queue_.post([this, alive = std::weak_ptr<int>(alive_), config, splitMode, routeCIDRs,
                 reply = std::move(withReply)] {
        // A task that runs after the helper is destroyed finds the weak pointer expired and
        // returns without touching `this` or sending a reply.
        if (!alive.lock()) return;
        // The real helper's own checks and route text, so that what it refuses is
        // refused here too, with its words.
        auto profile = helper::filterProfile(config);
        auto routing = helper::splitRoutingFor(splitMode, routeCIDRs);
        // The first problem found wins, in the order profile, credentials, routes, server. Only
        // when all have passed is it valid to read routing.value() and *host below.
        std::optional<std::string> refusal;
        if (!profile) {
            refusal = profile.error().message;
        } else if (profile.value().asksForCredentials) {
            refusal = "The VPN profile asks for a user name and password, which were not given.";
        } else if (!routing) {
            refusal = routing.error().message;
        }
        const auto host = firstRemoteHost(config);
        if (!refusal && !host) refusal = "The VPN configuration names no server (remote).";
        // Returns before any state changes, so a refused connect leaves a running tunnel and its
        // counters alone.
        if (refusal) {
            log("Connect refused: " + *refusal);
            reply(HelperConnectReply{false, *refusal, true});
            return;
        }
        for (const auto& cidr : routing.value().skipped) {
            log(escapeControlCharacters("Route skipped: \"" + cidr +
                                        "\" is not a network in CIDR form"));
        }
        // A new attempt replaces a live tunnel without a report for the old one.
        const unsigned long generation = ++generation_;
        tunnel_ = Tunnel::Connecting;
        upSince_.reset();
        received_ = sent_ = 0;
        log("Connecting to " + *host + " (split mode " + std::to_string(splitMode) + ", " +
            std::to_string(routeCIDRs.size()) + " routes)");
        // The reply goes out before the first state report, so the caller's answer is issued ahead
        // of any news about the tunnel.
        reply(HelperConnectReply{true, std::nullopt, false});
        report(kStateConnecting, Json::object());

        const std::string routes = routing.value().routesText;
        queue_.postAfter(options_.upAfter, [this, alive, generation, host = *host, routes] {
            // If connect is called twice, the first timer holds generation 1 while the current one
            // is 2, so it does nothing and only the second brings the tunnel up. A disconnect also
            // raises the number, cancelling a pending timer in the same way.
            if (!alive.lock() || generation != generation_ || tunnel_ != Tunnel::Connecting) return;
            tunnel_ = Tunnel::Up;
            upSince_ = queue_.now();
            Json info{{"endpoint", host}};
            if (!routes.empty()) info["routes"] = routes;
            report(kStateUp, std::move(info));
        });
    });
}

void ScriptedHelper::disconnect(std::function<void(bool)> withReply) {
    queue_.post([this, alive = std::weak_ptr<int>(alive_), reply = std::move(withReply)] {
        if (!alive.lock()) return;
        const bool live = tunnel_ != Tunnel::Down;
        if (live) {
            // Both counters must be frozen before the state and start time are cleared, because
            // grown returns the bare base once the tunnel is not up.
            received_ = grown(received_, options_.receiveRate);
            sent_ = grown(sent_, options_.sendRate);
            tunnel_ = Tunnel::Down;
            upSince_.reset();
            ++generation_;
            log("Disconnect requested");
        }
        // Replies true even when nothing was up, so a repeated disconnect is not an error.
        reply(true);
        // Exactly one down report per tunnel, none when nothing was up.
        if (live) report(kStateDown, Json::object());
    });
}

void ScriptedHelper::getStatus(std::function<void(std::string, Json)> withReply) {
    queue_.post([this, alive = std::weak_ptr<int>(alive_), reply = std::move(withReply)] {
        if (!alive.lock()) return;
        const char* status = tunnel_ == Tunnel::Up           ? "Connected"
                             : tunnel_ == Tunnel::Connecting ? "Connecting"
                                                             : "Disconnected";
        // Computed for this answer only and not stored; storing them without moving upSince_ would
        // count the same time twice.
        reply(status, Json{{"bytesReceived", grown(received_, options_.receiveRate)},
                           {"bytesSent", grown(sent_, options_.sendRate)}});
    });
}

void ScriptedHelper::getVersion(std::function<void(std::string)> withReply) {
    // Answers on the calling thread without the queue, as the version does not change after
    // construction.
    withReply(options_.version);
}

// Adds the time since the tunnel came up: at 49152 bytes per second, 1500 ms adds 49152 * 1500 /
// 1000 = 73728. Multiplying first keeps the growth within a second, and a negative interval counts
// as 0.
std::uint64_t ScriptedHelper::grown(std::uint64_t base, std::uint64_t rate) const {
    if (tunnel_ != Tunnel::Up || !upSince_) return base;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(queue_.now() - *upSince_);
    return base + rate * static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count())) / 1000;
}

void ScriptedHelper::report(int state, Json info) {
    log("State " + std::to_string(state));
    // Copies the list under the lock and calls out after releasing it, so clients can open or
    // close meanwhile. The copied shared pointers keep each connection object alive until its call
    // is done.
    std::vector<std::shared_ptr<ipc::ServerConnection>> open;
    {
        std::lock_guard lock(connectionsMutex_);
        open = connections_;
    }
    for (auto& c : open) HelperCallbackProxy(c).vpnStateDidChange(state, info);
}

void ScriptedHelper::connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) {
    std::lock_guard lock(connectionsMutex_);
    connections_.push_back(c);
}

void ScriptedHelper::connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) {
    std::lock_guard lock(connectionsMutex_);
    // Erasing does nothing if the connection is no longer listed.
    std::erase(connections_, c);
}

void ScriptedHelper::handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                                   const ipc::Request& request) {
    if (auto error = dispatchHelperRequest(*this, c, request)) {
        log("Request refused: " + error->message);
    }
}

}  // namespace kova
