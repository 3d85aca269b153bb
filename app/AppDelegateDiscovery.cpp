// The application controller's server operations: ranking and publishing the list,
// the user's pick, choosing and starting a connection from the directory, the
// configuration text, and the discovery snapshot sent after each probe run.
#include "api/DeviceIdentity.h"
#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "discovery/ConfigAssembly.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/EventReporter.h"
#include "discovery/ServerRanking.h"

namespace kova {

// ---- Ranking and selection ----

const ServerList& AppDelegate::directoryServers() const {
    // A static empty list lets the method return a reference even without a directory. A reference
    // into cachedDirectory is valid only until that directory is replaced or reset, so callers
    // should not keep it.
    static const ServerList kNone;
    return cachedDirectory ? cachedDirectory->servers : kNone;
}

const ServerList& AppDelegate::activeServerBase() const {
    if (usingCustomProfile) return importedServers;
    return directoryServers();
}

void AppDelegate::rankAndPublishServers() {
    const ServerList& base = activeServerBase();
    // An imported profile that produced no records leaves the list and the selection as they are.
    if (usingCustomProfile && base.empty()) return;
    // Must come before the selection check, because serverWithId searches rankedServers and would
    // otherwise test the pick against the old list.
    rankedServers = KOVARankServers(base, probeResults);
    if (selectedServerId && !serverWithId(*selectedServerId)) {
        appendLog("Selected server is no longer available");
        selectedServerId.reset();
    }
    MainWindowView* window = mainWindow();
    if (!window) return;
    window->updateAvailableServers(rankedServers, selectedServerId);
    if (usingCustomProfile) {
        if (importedFileName && importedDate)
            window->updateImportedStatus(*importedFileName, *importedDate);
    } else {
        publishDirectoryStatus();
    }
}

// The argument is ignored: the ranking reads the cachedDirectory member, so that must be up to
// date before the call.
void AppDelegate::updateCountrySelectorFromDirectory(
    const std::optional<ServerDirectory>& /*directory*/) {
    rankAndPublishServers();
}

std::optional<ServerRecord> AppDelegate::serverWithId(long long serverId) const {
    for (const auto& record : rankedServers) {
        // A record without an id never matches, since an empty optional is unequal to any number.
        if (record->id == serverId) return record;
    }
    return std::nullopt;
}

// The user's pick wins while it is in the ranked list. Without a pick, or when its id is gone, the
// ranking's own choice is used, so the result is empty only if that gives nothing either.
std::optional<ServerRecord> AppDelegate::effectiveServer() const {
    if (selectedServerId) {
        if (auto selected = serverWithId(*selectedServerId)) return selected;
    }
    return KOVAPreselectedServer(rankedServers);
}

void AppDelegate::selectServer(const ServerRecord& server) {
    const std::optional<long long> id = server->id;
    if (MainWindowView* window = mainWindow()) window->serverSelectionChanged(id);
    // Stored before the tunnel is touched, so a connection started afterwards already finds the
    // new pick through effectiveServer. A record without an id clears the selection instead.
    selectedServerId = id;
    if (server->profile) {
        // The profile entry of an imported record.
        Json entry = {{"profile", *server->profile}};
        if (server->name) entry["name"] = *server->name;
        if (id) entry["server_id"] = *id;
        switchToProfile(entry);
    } else if (connectionState != ConnectionState::Disconnected) {
        disconnect();
    }
}

// ---- Connecting from the directory ----

void AppDelegate::connectWithDirectory(const std::optional<ServerDirectory>& /*directory*/) {
    // Ranked again right before choosing, so the newest probe results decide and a pick that has
    // left the list is dropped.
    rankAndPublishServers();
    auto server = effectiveServer();
    if (!server) {
        appendLog("No servers available");
        lastConnectionFailed = true;
        transitionToState(ConnectionState::Disconnected, L("No servers available"));
        return;
    }
    connectToServer(*server);
}

void AppDelegate::connectToServer(const ServerRecord& server) {
    // A record without an address to dial must not reach the helper as "remote  <port>".
    auto config = configTextForServer(server, cachedIdentity.value_or(Json::object()));
    if (!config) {
        appendLog(format("Cannot connect to %s: the server list gives no address for it",
                         server->name.value_or("").c_str()));
        lastConnectionFailed = true;
        transitionToState(ConnectionState::Disconnected,
                          L("This server has no address to connect to"));
        return;
    }
    // State changes only after a configuration exists, so a refused record leaves currentServer
    // and configContent untouched. Both are set before performConnect, which has to stay last.
    currentServer = server;
    connectAttemptDate = queue().now();
    configContent = std::move(config);
    if (MainWindowView* window = mainWindow()) window->updateConnectedServerInfo(server);
    // The text is itself a printf format, so any wording of it must keep exactly one %s for the
    // server name.
    setConnectionStatus(format(L("Connecting to %s…").c_str(), server->name.value_or("").c_str()));
    if (server->host) {
        std::string probe =
            server.rtt >= 0 ? format("%lld ms", static_cast<long long>(server.rtt)) : "unprobed";
        // The port the configuration dials: 1984 when the record names none.
        appendLog("  " + *server->host + ":" + std::to_string(server.configPort()) + " (" + probe +
                  ")");
    }
    performConnect();
}

std::optional<std::string> AppDelegate::assembleConfigForServer(const ServerRecord& server) const {
    return kova::assembleConfigForServer(server, cachedIdentity.value_or(Json::object()));
}

std::string AppDelegate::configWithKOVAMetadata(const std::string& config) {
    std::string deviceId = ports_.deviceIdentity ? ports_.deviceIdentity->deviceId() : "";
    return kova::configWithKOVAMetadata(config, clientMetadataForThisBuild(deviceId));
}

// ---- Events ----

void AppDelegate::reportDiscoverySnapshot() {
    // Imported servers are never reported: the snapshot covers the directory list only, and
    // nothing is sent when that list is empty.
    if (usingCustomProfile || rankedServers.empty()) return;
    if (!ports_.eventReporter) return;
    Json snapshot = Json::array();
    for (const auto& server : rankedServers) {
        snapshot.push_back({
            {"server_id", server->id.value_or(0)},
            {"rtt_ms", server.rtt},
            {"reachable", server.reach},
            {"access", static_cast<int>(server.access)},
            {"speed_kbps", server.speed},
            {"load", server->load.value_or(0)},
        });
    }
    ports_.eventReporter->reportDiscovery(snapshot);
}

}  // namespace kova
