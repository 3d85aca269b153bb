// The application controller's server operations: ranking and publishing the list,
// the user's pick, choosing and starting a connection from the directory, the
// configuration text, and the discovery snapshot sent after each probe run.
#include "api/DeviceIdentity.h"
#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "discovery/ConfigAssembly.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/EventReporter.h"
#include "discovery/RecordValues.h"
#include "discovery/ServerRanking.h"

namespace kova {

// ---- Ranking and selection ----

Json AppDelegate::directoryServers() const {
    return directoryServerList(cachedDirectory);
}

Json AppDelegate::activeServerBase() const {
    if (usingCustomProfile) return importedServers.is_array() ? importedServers : Json::array();
    return directoryServers();
}

void AppDelegate::rankAndPublishServers() {
    Json base = activeServerBase();
    if (usingCustomProfile && base.empty()) return;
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

void AppDelegate::updateCountrySelectorFromDirectory(const Json& /*directory*/) {
    rankAndPublishServers();
}

std::optional<ServerRecord> AppDelegate::serverWithId(long long serverId) const {
    for (const auto& record : rankedServers) {
        const Json* id = jsonMember(record, "id");
        if (id && id->is_number() && *id == Json(serverId)) return record;
    }
    return std::nullopt;
}

std::optional<ServerRecord> AppDelegate::effectiveServer() const {
    if (selectedServerId) {
        if (auto selected = serverWithId(*selectedServerId)) return selected;
    }
    return KOVAPreselectedServer(rankedServers);
}

void AppDelegate::selectServer(const ServerRecord& server) {
    std::optional<long long> id;
    if (const Json* value = jsonMember(server, "id"); value && value->is_number())
        id = integerValue(*value);
    if (MainWindowView* window = mainWindow()) window->serverSelectionChanged(id);
    selectedServerId = id;
    if (recordHas(server, "profile")) {
        switchToProfile(server);
    } else if (connectionState != ConnectionState::Disconnected) {
        disconnect();
    }
}

// ---- Connecting from the directory ----

void AppDelegate::connectWithDirectory(const Json& /*directory*/) {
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
    currentServer = server;
    connectAttemptDate = queue().now();
    configContent = configTextForServer(server, cachedIdentity.value_or(Json::object()));
    if (MainWindowView* window = mainWindow()) window->updateConnectedServerInfo(server);
    setConnectionStatus(format(L("Connecting to %s…").c_str(),
                               recordValueText(server.value("name", Json())).value_or("").c_str()));
    if (recordHas(server, "host")) {
        long long rtt = recordInteger(server, "rtt", -1);
        std::string probe = rtt >= 0 ? format("%lld ms", rtt) : std::string("unprobed");
        std::string host = recordValueText(server["host"]).value_or("");
        // The port the configuration dials: 1984 when the record names none.
        std::string port = recordHas(server, "port") ? recordValueText(server["port"]).value_or("")
                                                     : std::string("1984");
        appendLog("  " + host + ":" + port + " (" + probe + ")");
    }
    performConnect();
}

std::string AppDelegate::assembleConfigForServer(const ServerRecord& server) const {
    return kova::assembleConfigForServer(server, cachedIdentity.value_or(Json::object()));
}

std::string AppDelegate::configWithKOVAMetadata(const std::string& config) {
    std::string deviceId = ports_.deviceIdentity ? ports_.deviceIdentity->deviceId() : "";
    return kova::configWithKOVAMetadata(config, clientMetadataForThisBuild(deviceId));
}

// ---- Events ----

void AppDelegate::reportDiscoverySnapshot() {
    if (usingCustomProfile || !rankedServers.is_array() || rankedServers.empty()) return;
    if (!ports_.eventReporter) return;
    Json snapshot = Json::array();
    for (const auto& server : rankedServers) {
        snapshot.push_back({
            {"server_id", recordInteger(server, "id")},
            {"rtt_ms", recordInteger(server, "rtt", -1)},
            {"reachable", recordInteger(server, "reach")},
            {"access", recordInteger(server, "access")},
            {"speed_kbps", recordInteger(server, "speed", -1)},
            {"load", recordInteger(server, "load")},
        });
    }
    ports_.eventReporter->reportDiscovery(snapshot);
}

}  // namespace kova
