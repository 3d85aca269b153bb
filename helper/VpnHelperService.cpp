/*
 * Runs one OpenVPN at a time for the helper's clients. A connect request is checked, written out
 * as a configuration file and started as a session; the session's events come back through the
 * queue to the tracker, whose Steps apply() turns into DNS changes, client reports and a stop.
 * Session, tracker, attempt and DNS flag are worked on in queue tasks, while the connection list
 * has its own mutex. A generation number ties each event to its run, so that late ones from a
 * replaced run are dropped.
 */
#include "helper/VpnHelperService.h"

#include <algorithm>

#include "core/Files.h"
#include "core/LogText.h"
#include "helper/ProfileFilter.h"
#include "helper/SplitRoutes.h"
#include "kova/BuildSettings.h"

namespace kova::helper {
namespace {

constexpr const char* kConfigFile = "client.conf";
constexpr const char* kManagementSocket = "management.sock";
// Handed to the session at start and read by cleanUpAtStart() in the next helper process, so both
// must use this name.
constexpr const char* kRecordFile = "openvpn.pid";

}  // namespace

std::string composeOpenVpnConfig(const std::string& renderedProfile,
                                 const std::vector<std::string>& leadingLines,
                                 const std::vector<std::string>& trailingLines,
                                 const std::string& managementSocketPath) {
    // The service's own options come first: OpenVPN applies connection-level
    // options given after <connection> blocks to none of them.
    std::string text = "# Written by net.kova.helper from a checked profile.\n";
    for (const auto& l : leadingLines) text += l + "\n";
    for (const auto& l : trailingLines) text += l + "\n";
    // One try for each connection entry and no new try after a refused login: OpenVPN then exits
    // instead of retrying alone, which the tracker counts as the end of the run. The socket path
    // is quoted because it could hold spaces.
    text += std::string("dev ") + kTunnelDevice +
            "\n"
            "dev-type tun\n"
            "verb 3\n"
            "connect-retry-max 1\n"
            "auth-retry none\n"
            "management " +
            quoteConfigToken(managementSocketPath) +
            " unix\n"
            "management-client\n"
            "management-hold\n"
            "management-query-passwords\n";
    text += renderedProfile;
    return text;
}

// Clients' texts reach these lines (a route, an option name, an operation, a
// profile's error), so each line is escaped whole and cannot forge another.
void VpnHelperService::log(const std::string& line) {
    log_.write(escapeControlCharacters(std::string(kHelperLogPrefix) + line));
}

VpnHelperService::VpnHelperService(MainQueue& queue, SystemLog& log, TunnelDns& dns,
                                   HelperSettings settings)
    : queue_(queue), log_(log), dns_(dns), settings_(std::move(settings)) {}

VpnHelperService::~VpnHelperService() = default;

// An earlier helper that ended without shutdown() can leave a process, a configuration file and
// DNS settings behind; the process goes first, as it may still be using the others.
void VpnHelperService::cleanUpAtStart() {
    if (stopLeftoverOpenVpn(joinPath(settings_.privateDir, kRecordFile))) {
        log("Stopped an OpenVPN left by an earlier run");
    }
    ::unlink(joinPath(settings_.privateDir, kConfigFile).c_str());
    // Done without asking dnsApplied_, which knows nothing of an earlier process.
    dns_.revert(kTunnelDevice);
}

// Clients get no down report from this. Without a tracker, getStatus() answers "Disconnected" with
// zero counters.
void VpnHelperService::shutdown() {
    endSession();
    tracker_.reset();
}

// Leaves tracker_ in place, so that after an exit getStatus() can still give the final byte
// counts. Works without a session too.
void VpnHelperService::endSession() {
    // Events of this run may still wait in the queue; they carry the old number, and onEvent() and
    // onExit() drop them.
    ++generation_;
    session_.reset();
    ::unlink(joinPath(settings_.privateDir, kConfigFile).c_str());
    if (dnsApplied_) {
        dns_.revert(kTunnelDevice);
        dnsApplied_ = false;
    }
}

void VpnHelperService::connectWithConfig(const std::string& config,
                                         const std::optional<std::string>& username,
                                         const std::optional<std::string>& password, int splitMode,
                                         const std::vector<std::string>& routeCIDRs,
                                         ConnectReplyHandler withReply) {
    // The arguments are copied into the task because it can run after the caller's references are
    // gone.
    queue_.post(
        [this, config, username, password, splitMode, routeCIDRs, reply = std::move(withReply)] {
            Attempt attempt{username, password, splitMode, {}, {}};
            if (auto failed = startTunnel(config, std::move(attempt), routeCIDRs)) {
                log("Connect refused: " + failed->message.value_or(""));
                reply(std::move(*failed));
                return;
            }
            // Answered before the first report, so the client learns that its request was accepted
            // before it sees code 1.
            reply(HelperConnectReply{true, std::nullopt, false});
            apply(tracker_->started());
        });
}

// Returns the reply to send on failure, or nullopt once OpenVPN runs. Whatever can be refused is
// checked before the running session is touched, so a bad profile leaves the present tunnel up. A
// failure to write the file or start OpenVPN comes after that point and leaves no tunnel.
std::optional<HelperConnectReply> VpnHelperService::startTunnel(
    const std::string& config, Attempt attempt, const std::vector<std::string>& routeCIDRs) {
    // The configuration's own faults: the same text is refused every time.
    auto refused = [](std::string message) {
        return HelperConnectReply{false, std::move(message), true};
    };
    // This machine's trouble, which may pass.
    auto failed = [](std::string message) {
        return HelperConnectReply{false, std::move(message), false};
    };
    auto profile = filterProfile(config);
    if (!profile) return refused(profile.error().message);
    if (profile.value().asksForCredentials && (!attempt.username || !attempt.password)) {
        return refused("The VPN profile asks for a user name and password, which were not given.");
    }
    auto routing = splitRoutingFor(attempt.splitMode, routeCIDRs);
    if (!routing) return refused(routing.error().message);
    for (const auto& cidr : routing.value().skipped) {
        log("Route skipped: \"" + cidr + "\" is not a network in CIDR form");
    }
    auto rendered = renderDirectives(profile.value().directives);
    if (!rendered) return refused(rendered.error().message);
    if (!profile.value().ignored.empty()) {
        std::string names;
        for (const auto& n : profile.value().ignored) names += (names.empty() ? "" : ", ") + n;
        log("Profile options left to the service: " + names);
    }

    // A new attempt replaces a running one without a report for the old one.
    if (session_) endSession();
    // Also needed when no session is left: an ended run keeps its tracker, whose counters would
    // otherwise show if the steps below fail.
    tracker_.reset();

    const std::string socketPath = joinPath(settings_.privateDir, kManagementSocket);
    const std::string configPath = joinPath(settings_.privateDir, kConfigFile);
    const std::string text = composeOpenVpnConfig(rendered.value(), routing.value().leadingLines,
                                                  routing.value().trailingLines, socketPath);
    // Readable by the owner alone, as a profile can carry private keys inline.
    if (auto error = writeFileAtomically(configPath, text, 0600)) {
        return failed("The VPN configuration could not be written: " + error->message);
    }
    // Taken before the start so that the callbacks can capture it. endSession() may have raised
    // the number just before; gaps do no harm, since it is compared for equality only.
    const unsigned long generation = ++generation_;
    // The callbacks only post, so an event that arrives during start() is handled in a later task,
    // not in the middle of this function.
    auto session = OpenVpnSession::start(
        {settings_.openVpnPath, configPath, socketPath,
         joinPath(settings_.privateDir, kRecordFile)},
        {[this, generation](const MgmtEvent& e) {
             queue_.post([this, generation, e] { onEvent(generation, e); });
         },
         [this, generation](const std::string& how) {
             queue_.post([this, generation, how] { onExit(generation, how); });
         }});
    if (!session) {
        ::unlink(configPath.c_str());
        return failed("OpenVPN could not be started: " + session.error().message);
    }
    session_ = std::move(session.value());
    // Kept until the tunnel is connected, when the server's pushed entries are added to them.
    attempt.dnsServers = profile.value().dnsServers;
    attempt.dnsDomains = profile.value().dnsDomains;
    attempt_ = std::move(attempt);
    tracker_.emplace(routing.value().routesText);
    log("OpenVPN started (pid " + std::to_string(session_->pid()) + ", split mode " +
        std::to_string(attempt_.splitMode) + ")");
    return std::nullopt;
}

void VpnHelperService::onEvent(unsigned long generation, const MgmtEvent& event) {
    if (generation != generation_ || !tracker_ || !session_) return;
    // Handled here and not in the tracker, because answering takes the attempt's credentials and
    // the session.
    if (const auto* p = std::get_if<MgmtPasswordRequest>(&event)) {
        if (p->failed) return;  // OpenVPN reports the refusal and exits by itself
        if (p->what == "Auth" && attempt_.username && attempt_.password) {
            // Quoted because a name or password may contain spaces or quotes, which would change
            // how the command is read.
            session_->send("username \"Auth\" " + quoteManagementArgument(*attempt_.username));
            session_->send("password \"Auth\" " + quoteManagementArgument(*attempt_.password));
            return;
        }
        // For example a passphrase for a private key: nobody is there to type it, so the run ends
        // as failed instead of waiting.
        apply(tracker_->failed("OpenVPN asked for a password (" + p->what +
                               ") that the VPN service cannot give"));
        return;
    }
    if (const auto* line = std::get_if<MgmtLog>(&event)) {
        if (authFailureReason(line->text)) log(line->text);
    }
    // Compared with the state after the event, so that DNS is set once, at the change to
    // connected. The clients have had code 2 by then, as apply() sends it first.
    const bool wasConnected = tracker_->connected();
    apply(tracker_->onEvent(event));
    if (!wasConnected && tracker_->connected()) {
        // Copies, as collectPushedDns() adds to the lists it is given and attempt_ should keep the
        // profile's own.
        std::vector<std::string> servers = attempt_.dnsServers;
        std::vector<std::string> domains = attempt_.dnsDomains;
        collectPushedDns(tracker_->pushed(), servers, domains);
        dns_.apply(kTunnelDevice, servers, domains, attempt_.splitMode != 2);
        // Means that setting was tried, not that it worked, since TunnelDns::apply() returns
        // nothing. A partly set device is thus reverted too.
        dnsApplied_ = !servers.empty();
    }
}

// If the tracker already reported the run as down, its Step is empty and what remains is the log
// line and the cleanup.
void VpnHelperService::onExit(unsigned long generation, const std::string& how) {
    if (generation != generation_ || !tracker_) return;
    log("OpenVPN ended (" + how + ")");
    apply(tracker_->openVpnExited(how));
    endSession();
}

void VpnHelperService::apply(const TunnelTracker::Step& step) {
    for (const auto& report : step.reports) {
        if (report.state == kStateDown || report.state == kStateFailed) {
            // DNS goes back before the report is sent, so a client that reacts to it does not meet
            // the tunnel's name servers. Clearing the flag keeps endSession() from reverting
            // again.
            if (dnsApplied_) {
                dns_.revert(kTunnelDevice);
                dnsApplied_ = false;
            }
        }
        push(report);
    }
    // session_ is kept: the exit still has to arrive through onExit(), which brings code 0 after a
    // user's disconnect and then closes the session.
    if (step.stopOpenVpn && session_) session_->stop();
}

void VpnHelperService::push(const HelperStateReport& report) {
    std::string line = "State " + std::to_string(report.state);
    if (report.info.contains("error")) {
        line += " (" + report.info["error"].get<std::string>() + ")";
    } else if (report.state == kStateFailed && tracker_) {
        // Clients get code 3 without a reason here; the log line alone names it, as in "State 3
        // (tunnel broke: ping-restart)".
        line += " (tunnel broke: " + tracker_->lastError() + ")";
    }
    log(line);
    std::vector<std::shared_ptr<ipc::ServerConnection>> open;
    {
        // The lock covers the copy, not the sending, so a slow client does not hold up connections
        // being opened or closed. The copied pointers keep each connection alive until its report
        // is sent.
        std::lock_guard lock(connectionsMutex_);
        open = connections_;
    }
    for (auto& c : open) HelperCallbackProxy(c).vpnStateDidChange(report.state, report.info);
}

// The reply is true even when there is nothing to stop, and it comes before OpenVPN's exit is
// handled: it confirms the request, while the code 0 report confirms the end.
void VpnHelperService::disconnect(std::function<void(bool)> withReply) {
    queue_.post([this, reply = std::move(withReply)] {
        if (tracker_ && session_ && !tracker_->finished()) {
            log("Disconnect requested");
            apply(tracker_->disconnectRequested());
        }
        reply(true);
    });
}

void VpnHelperService::getStatus(std::function<void(std::string, Json)> withReply) {
    queue_.post([this, reply = std::move(withReply)] {
        std::string status = "Disconnected";
        Json info = Json::object();
        if (tracker_ && !tracker_->finished()) {
            status = tracker_->connected() ? "Connected" : "Connecting";
        }
        // A finished tracker still counts here, so "Disconnected" can come with the last run's
        // totals until the next attempt gets past its checks.
        if (tracker_) {
            info["bytesReceived"] = tracker_->bytesReceived();
            info["bytesSent"] = tracker_->bytesSent();
        } else {
            info["bytesReceived"] = std::uint64_t{0};
            info["bytesSent"] = std::uint64_t{0};
        }
        reply(status, info);
    });
}

// Answers at once without the queue, as it reads a build constant and no tunnel state.
void VpnHelperService::getVersion(std::function<void(std::string)> withReply) {
    withReply(std::string(build::kBuildNumber));
}

// Guarded by the mutex instead of posted, so the connection is in the list for reports as soon as
// this returns.
void VpnHelperService::connectionOpened(const std::shared_ptr<ipc::ServerConnection>& connection) {
    std::lock_guard lock(connectionsMutex_);
    connections_.push_back(connection);
}

void VpnHelperService::connectionClosed(const std::shared_ptr<ipc::ServerConnection>& connection) {
    std::lock_guard lock(connectionsMutex_);
    // Compares pointers; a connection that is not in the list changes nothing.
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection),
                       connections_.end());
}

void VpnHelperService::handleRequest(const std::shared_ptr<ipc::ServerConnection>& connection,
                                     const ipc::Request& request) {
    // The dispatcher gets this object to call the requested operation on. An error it returns is
    // logged here, and nothing is sent to the client from this function.
    if (auto error = dispatchHelperRequest(*this, connection, request)) {
        log("Request refused: " + error->message);
    }
}

}  // namespace kova::helper
