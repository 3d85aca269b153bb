// The agent's mirrored and stored state, its change announcements, the daemon's
// pushes and status, the server's name and the owner's name.
#include "personal_server/PersonalServerAgent.h"

#include <sys/stat.h>

#include <vector>

#include "core/Localization.h"
#include "personal_server/HostAddresses.h"
#include "personal_server/HostKeys.h"
#include "personal_server/OwnerName.h"
#include "personal_server/ServerNaming.h"

namespace kova {

using namespace host_keys;

// Only stores the ports. The state stays stopped and unconfigured until refreshStatus or a push
// from the daemon fills it.
PersonalServerAgent::PersonalServerAgent(PersonalServerAgentPorts ports)
    : ports_(std::move(ports)) {}

PersonalServerAgent::~PersonalServerAgent() = default;

// ---- Derived state ----

bool PersonalServerAgent::configured() const {
    return jsonBool(hostInfo_, "configured").value_or(false);
}

// Reads the stored flag, not hostState_, so it has an answer before the daemon has reported
// anything.
bool PersonalServerAgent::running() const {
    return ports_.defaults.boolValue(kRunning);
}

bool PersonalServerAgent::isHosting() const {
    return ports_.defaults.boolValue(kRunning);
}

std::string PersonalServerAgent::serverName() const {
    auto stored = ports_.defaults.string(kName);
    return stored && !stored->empty() ? *stored : defaultServerName();
}

// Prefers the account's user name, then the system's if a source was given; defaultServerNameFor
// also has to cope with an empty name.
std::string PersonalServerAgent::defaultServerName() const {
    std::string name = ports_.account.userName().value_or("");
    if (name.empty() && ports_.systemFullUserName) name = ports_.systemFullUserName();
    return defaultServerNameFor(name);
}

std::int64_t PersonalServerAgent::serverId() const {
    return ports_.defaults.integer(kServerId);
}

// The stored port wins over the daemon's; 0 means that neither is known.
long PersonalServerAgent::port() const {
    const long long stored = ports_.defaults.integer(kPort);
    if (stored > 0) return static_cast<long>(stored);
    return static_cast<long>(jsonInteger(hostInfo_, "port").value_or(0));
}

long PersonalServerAgent::connectedClients() const {
    return static_cast<long>(jsonInteger(hostInfo_, "clients").value_or(0));
}

// Either source is enough: the daemon's report or the flag kept in the defaults.
bool PersonalServerAgent::needsManualPortForward() const {
    return jsonString(hostInfo_, "portForward") == "manual" ||
           ports_.defaults.boolValue(kManualPortForward);
}

bool PersonalServerAgent::behindCarrierNAT() const {
    return ports_.defaults.boolValue(kCarrierNAT);
}

int PersonalServerAgent::reachability() const {
    return static_cast<int>(ports_.defaults.integer(kReachable));
}

long PersonalServerAgent::verifyFailureCount() const {
    return static_cast<long>(ports_.defaults.integer(kVerifyFails));
}

long PersonalServerAgent::preferredPort() const {
    return static_cast<long>(ports_.defaults.integer(kPreferredPort));
}

LanAccessMode PersonalServerAgent::lanAccess() const {
    const long long mode = ports_.defaults.integer(kLANAccess, toInt(LanAccessMode::Owner));
    // Keeps the cast below within the known modes; a damaged value falls back to Owner, the same
    // as a missing one.
    if (mode < toInt(LanAccessMode::None) || mode > toInt(LanAccessMode::All)) {
        return LanAccessMode::Owner;
    }
    return static_cast<LanAccessMode>(mode);
}

std::optional<std::string> PersonalServerAgent::lanIP() const {
    return lanIPv4(ports_.interfaces.interfaceAddresses());
}

// Answers from what is known, without a lookup. A machine whose own network address is public uses
// that one; otherwise the last stored public address counts.
std::optional<std::string> PersonalServerAgent::exitIPv4() const {
    const auto lan = lanIP();
    if (lan && !lan->empty() && !KOVAIsPrivateIPv4(*lan)) return lan;
    auto stored = ports_.defaults.string(kPublicIP);
    if (stored && !stored->empty()) return stored;
    return std::nullopt;
}

// Before configuration only the LAN address is given; afterwards it is the fallback when no public
// address is known.
std::optional<std::string> PersonalServerAgent::publishedIPv4() const {
    if (!configured()) return lanIP();
    auto exit = exitIPv4();
    return exit ? exit : lanIP();
}

std::string PersonalServerAgent::token() const {
    return ports_.account.authToken().value_or("");
}

bool PersonalServerAgent::serverExecutablePresent() const {
    struct stat info {};
    return !ports_.serverExecutablePath.empty() &&
           ::stat(ports_.serverExecutablePath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void PersonalServerAgent::setRunning(bool running) {
    ports_.defaults.set(kRunning, running);
}

// ---- Announcements and busy state ----

std::uint64_t PersonalServerAgent::addChangeObserver(ChangeObserver observer) {
    // Numbers are not reused, so removing an old id can't hit a newer observer. The map calls
    // observers in the order they were added.
    const std::uint64_t id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void PersonalServerAgent::removeChangeObserver(std::uint64_t id) {
    observers_.erase(id);
}

// Calls the observers directly on the main queue; from another thread it posts itself there first.
void PersonalServerAgent::publish() {
    if (!ports_.queue.isCurrent()) {
        ports_.queue.post(guarded([this] { publish(); }));
        return;
    }
    // Observers may add or remove others while they run, which would upset a loop over the map.
    // The copied ids avoid that, and an observer added during the round waits for the next one.
    std::vector<std::uint64_t> ids;
    for (const auto& entry : observers_) ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
        auto it = observers_.find(id);
        if (it == observers_.end()) continue;  // removed by an earlier observer
        ChangeObserver observer = it->second;  // it may remove itself while it runs
        if (observer) observer();
    }
}

// Raising operation_ is what makes superseded() true for steps of an earlier operation, so each
// new busy operation has to pass through here.
void PersonalServerAgent::beginBusy(const std::string& title, bool stopping) {
    busy_ = true;
    busyTitle_ = title;
    stopping_ = stopping;
    ++operation_;
    publish();
}

// Neither announces the change nor touches operation_; the caller publishes once the rest of the
// state is set.
void PersonalServerAgent::endBusy() {
    busy_ = false;
    busyTitle_.clear();
    stopping_ = false;
}

// Ends the operation with the message added to the existing info, so the other fields stay
// readable. Observers see the failed state before the completion runs.
void PersonalServerAgent::failWith(const std::string& message, const StartCompletion& completion) {
    endBusy();
    hostState_ = toInt(HostState::Failed);
    Json info = hostInfo_;
    info["lastError"] = message;
    hostInfo_ = std::move(info);
    publish();
    if (completion) completion(false, message);
}

// ---- The daemon's state ----

void PersonalServerAgent::serverHelperClient(ServerHelperClient&, std::int64_t state,
                                             const Json& info) {
    hostStateDidChange(state, info);
}

// Takes a state pushed by the daemon. Running and Failed settle a busy operation and are accepted
// at any time.
void PersonalServerAgent::hostStateDidChange(std::int64_t state, const Json& info) {
    const bool settled = state == toInt(HostState::Running) || state == toInt(HostState::Failed);
    if (busy_ && !settled) return;
    hostState_ = state;
    // A push without details keeps the earlier info. Accepting only objects also keeps hostInfo_
    // fit for the insertion by key in failWith.
    if (info.is_object() && !info.empty()) hostInfo_ = info;
    setRunning(state == toInt(HostState::Running));
    if (settled) endBusy();
    publish();
}

// Without an installed daemon the answer is known and set at once; otherwise the state changes
// when the daemon's reply arrives.
void PersonalServerAgent::refreshStatus() {
    if (!ports_.daemon.isDaemonInstalled()) {
        hostState_ = toInt(HostState::Stopped);
        hostInfo_ = Json{{"configured", false}};
        setRunning(false);
        publish();
        return;
    }
    ports_.daemon.getHostStatusWithCompletion(guarded([this](std::int64_t state, Json info) {
        hostState_ = state;
        // A reply that isn't an object becomes an empty one, which configured() reads as false.
        hostInfo_ = info.is_object() ? std::move(info) : Json::object();
        setRunning(state == toInt(HostState::Running));
        publish();
        // These two come after hostInfo_ is replaced because both return early when configured()
        // is false.
        refreshPublicAddress();
        syncOwnerCNIfLearned();
    }));
}

// ---- Names ----

void PersonalServerAgent::setServerName(const std::string& name) {
    const auto cleaned = cleanedServerName(name);
    // A name equal to the current default isn't stored, so the default can still follow a later
    // change of the user name.
    if (!cleaned || *cleaned == serverName()) return;
    ports_.defaults.set(kName, *cleaned);
    // Only a registered server has a name at the backend. The reply is ignored and the local name
    // stays either way.
    if (serverId() > 0) {
        ports_.backend.renameHomeServer(serverId(), *cleaned, token(), [](bool) {});
    }
    publish();
}

// Only stores the wish; choosePortWithCompletion reads it at the next port choice.
void PersonalServerAgent::setPreferredPort(long port) {
    ports_.defaults.set(kPreferredPort, port);
    publish();
}

std::string PersonalServerAgent::ownerCN() {
    const std::int64_t id = serverId();
    // Without a server id no directory entry can match, so the search is skipped.
    const Json* directory = id > 0 ? ports_.account.cachedDirectory() : nullptr;
    const Json* servers = directory ? jsonMember(*directory, "servers") : nullptr;
    if (servers && servers->is_array()) {
        for (const Json& server : *servers) {
            if (!server.is_object() || jsonInteger(server, "id") != id) continue;
            const Json* pki = jsonMember(server, "pki");
            // The matching entry has been found, so an unusable certificate ends the search and
            // leaves the stored name or the e-mail address.
            if (!pki || !pki->is_object()) break;
            const auto cert = jsonString(*pki, "cert");
            if (!cert) break;
            if (auto name = certificateCommonName(*cert)) {
                // Kept so the name is still known when the directory isn't cached.
                ports_.defaults.set(kOwnerCN, *name);
                return *name;
            }
            break;
        }
    }
    if (auto stored = ports_.defaults.string(kOwnerCN); stored && !stored->empty()) return *stored;
    // Not stored as the owner's name, so it gives way as soon as a certificate supplies one.
    return sanitisedEmail(ports_.account.userEmail().value_or(""));
}

// Sends the name again when it differs from the last one sent, for instance when the first was
// made from the e-mail address and the certificate has since become known.
void PersonalServerAgent::syncOwnerCNIfLearned() {
    if (!configured() || !ports_.daemon.isDaemonInstalled()) return;
    const std::string name = ownerCN();
    if (name.empty() || name == ports_.defaults.string(kOwnerCNSent).value_or("")) return;
    // Recorded before the reply, so another status refresh in the meantime doesn't send the same
    // name twice; a failure removes it again, and the next refresh retries.
    ports_.defaults.set(kOwnerCNSent, name);
    ports_.daemon.setLANAccess(toInt(lanAccess()), name, guarded([this](bool ok) {
                                   if (!ok) ports_.defaults.remove(kOwnerCNSent);
                               }));
}

}  // namespace kova
