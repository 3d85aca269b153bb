// The main window as the controller sees it: everything the controller pushes into
// it. Main thread only, except appendLog, which any thread may call and which
// applies lines in call order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/SharedTypes.h"
#include "core/Clock.h"

namespace kova {

class MainWindowView {
  public:
    virtual ~MainWindowView() = default;

    virtual void updateUIMode(UIMode mode) = 0;
    virtual void updateProfileState(ProfileState state) = 0;
    // info keys: "error" (string), "retryCount" and "maxRetries" (numbers).
    virtual void updateServiceState(ConnectionState state, const Json& info) = 0;
    virtual void showMessage(const std::string& text, MessageKind kind) = 0;
    virtual void updateConfigInfo(const std::optional<std::string>& config,
                                  const std::optional<std::string>& name, bool isCustomProfile) = 0;
    // The signed-in account's name and e-mail; none for either clears it.
    virtual void updateUserInfo(const std::optional<std::string>& name,
                                const std::optional<std::string>& email) = 0;
    virtual void updateAvailableServers(const Json& servers,
                                        const std::optional<long long>& selectedServerId) = 0;
    virtual void updateConnectedServerInfo(const ServerRecord& server) = 0;
    virtual void clearServerInfo() = 0;
    virtual void serverSelectionChanged(const std::optional<long long>& serverId) = 0;
    virtual void updateServerSummary(const std::string& summary) = 0;
    virtual void showImportedProfile(const std::string& fileName, const ServerRecord& server) = 0;
    virtual void updateImportedStatus(const std::string& fileName, SystemTime date) = 0;
    virtual void updateDirectoryStatus(std::optional<SystemTime> date, bool refreshing) = 0;
    virtual void updateTrafficStats(std::uint64_t bytesReceived, std::uint64_t bytesSent) = 0;
    virtual void setCountryUnverified(bool unverified) = 0;
    virtual void appendLog(const std::string& text) = 0;
    virtual void showLogPanel() = 0;
    virtual void showWindow() = 0;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
};

}  // namespace kova
