// A main window that records what the controller pushes into it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/MainWindowView.h"

namespace kova::test {

// Some pushes are appended to a vector, so a test can check their order and number; others
// overwrite a field and leave just the latest value. The mutex guards the log alone, so the rest
// has to be pushed and read on one thread.
class RecordingMainWindow final : public MainWindowView {
  public:
    // A window factory for AppPorts that also points `slot` at the window it builds.
    static std::function<std::unique_ptr<MainWindowView>()> factoryInto(
        RecordingMainWindow*& slot) {
        // The caller owns the window; slot gets a plain pointer that dangles once the window is
        // destroyed. The variable is captured by reference, so it has to outlive the factory, and
        // building a second window replaces the first one in it.
        return [&slot] {
            auto window = std::make_unique<RecordingMainWindow>();
            slot = window.get();
            return window;
        };
    }

    struct Message {
        std::string text;
        MessageKind kind;
    };
    struct ServiceState {
        ConnectionState state;
        Json info;
    };

    void updateUIMode(UIMode mode) override { uiModes.push_back(mode); }
    void updateProfileState(ProfileState state) override { profileStates.push_back(state); }
    void updateServiceState(ConnectionState state, const Json& info) override {
        serviceStates.push_back({state, info});
    }
    void showMessage(const std::string& text, MessageKind kind) override {
        messages.push_back({text, kind});
    }
    // The unnamed flag is not recorded. Passing nullopt clears what an earlier call stored.
    void updateConfigInfo(const std::optional<std::string>& config,
                          const std::optional<std::string>& name, bool) override {
        configText = config;
        configName = name;
    }
    void updateUserInfo(const std::optional<std::string>& name,
                        const std::optional<std::string>& email) override {
        userInfos.push_back({name, email});
    }
    void updateAvailableServers(const Json& servers,
                                const std::optional<long long>& selected) override {
        availableServers = servers;
        selectedServerId = selected;
    }
    void updateConnectedServerInfo(const ServerRecord& server) override { activeServer = server; }
    // Leaves activeServer empty, as it was before a server was reported, so that field alone
    // cannot tell the two cases apart.
    void clearServerInfo() override { activeServer.reset(); }
    void serverSelectionChanged(const std::optional<long long>& serverId) override {
        selectionChanges.push_back(serverId);
    }
    void updateServerSummary(const std::string& summary) override { serverSummary = summary; }
    // Keeps the file name alone; the server record that comes with it is dropped.
    void showImportedProfile(const std::string& fileName, const ServerRecord&) override {
        importedProfileShown = fileName;
    }
    void updateImportedStatus(const std::string& fileName, SystemTime date) override {
        importedFileName = fileName;
        importedDate = date;
    }
    void updateDirectoryStatus(std::optional<SystemTime> date, bool refreshing) override {
        directoryStatuses.push_back({date, refreshing});
    }
    void updateTrafficStats(std::uint64_t received, std::uint64_t sent) override {
        traffic.push_back({received, sent});
    }
    void setCountryUnverified(bool unverified) override { countryUnverified = unverified; }
    void appendLog(const std::string& text) override;
    void showLogPanel() override { ++logPanelShown; }
    void showWindow() override {
        visible = true;
        ++windowShown;
    }
    // windowShown is left as it is, so showing, closing and showing again gives a count of 2 with
    // visible true.
    void close() override { visible = false; }
    bool isVisible() const override { return visible; }

    std::vector<std::string> logLines() const;
    bool logContains(const std::string& text) const;
    // Null before the first message. The pointer goes into the vector, so use it before the next
    // showMessage(), which may reallocate.
    const Message* lastMessage() const { return messages.empty() ? nullptr : &messages.back(); }

    std::vector<UIMode> uiModes;
    std::vector<ProfileState> profileStates;
    std::vector<ServiceState> serviceStates;
    std::vector<Message> messages;
    std::optional<std::string> configText, configName;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> userInfos;
    Json availableServers = Json::array();
    std::optional<long long> selectedServerId;
    std::optional<ServerRecord> activeServer;
    std::vector<std::optional<long long>> selectionChanges;
    std::string serverSummary;
    std::string importedProfileShown;
    std::string importedFileName;
    std::optional<SystemTime> importedDate;
    std::vector<std::pair<std::optional<SystemTime>, bool>> directoryStatuses;
    // Received comes first, then sent; both have the same type, so swapping them would still
    // compile.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> traffic;
    bool countryUnverified = false;
    int logPanelShown = 0;
    int windowShown = 0;
    bool visible = false;

  private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex logMutex_;
    std::vector<std::string> log_;
};

}  // namespace kova::test
