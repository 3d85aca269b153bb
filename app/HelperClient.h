// The application's side of the VPN helper: owns the connection to it, wraps its
// four operations into completion-style calls, relays its state reports to the
// delegate, notices when it goes away and comes back, checks its version and
// installs or re-registers it through the service installer.
//
// Created once at the composition root and kept until exit. Call its operations
// on the main queue. Completions of connectWithConfig, disconnectWithCompletion
// and getStatusWithCompletion run on the connection's reply thread (callers hop
// to the main queue); delegate calls are always made on the main queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ServiceInstaller.h"
#include "core/Error.h"
#include "core/Json.h"
#include "core/MainQueue.h"
#include "core/SystemLog.h"
#include "ipc/HelperProtocol.h"
#include "ipc/IpcConnection.h"

namespace kova {

class HelperClient;

// Receives the helper's state reports and connection loss and restoration, on the
// main queue. The application controller implements it.
class HelperClientDelegate {
  public:
    virtual ~HelperClientDelegate() = default;
    // vpnStateDidChange: a helper state code and its info dictionary.
    virtual void helperClient(HelperClient& client, int state, const Json& info) = 0;
    virtual void helperClientConnectionLost(HelperClient& client) = 0;
    virtual void helperClientConnectionRestored(HelperClient& client) = 0;
};

struct HelperClientSettings {
    std::string socketPath;       // the helper's listening socket
    std::string helperPath;       // the installed helper executable
    std::string expectedVersion;  // the application's build number
    std::string label = "net.kova.helper";
    // The helper was named on the command line (a socket it already listens on): it
    // counts as installed, and the application never installs or repairs it.
    bool givenSocket = false;

    // The installed layout from the build settings.
    static HelperClientSettings installed();
};

// "VPN service is not running — restart KOVA to repair it" for the two connection
// errors, otherwise the error's own description.
[[nodiscard]] std::string DescribeHelperError(const Error& error);

class HelperClient final : public KOVAAppCallbackProtocol {
  public:
    using VersionCompletion =
        std::function<void(bool needsInstall, std::optional<std::string> installedVersion)>;
    using InstallCompletion = std::function<void(bool ok, std::optional<Error> error)>;

    // All references must outlive the client.
    HelperClient(MainQueue& queue, SystemLog& systemLog, ServiceInstaller& installer,
                 HelperClientSettings settings);
    ~HelperClient() override;
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    void setDelegate(HelperClientDelegate* delegate) { delegate_ = delegate; }
    HelperClientDelegate* delegate() const { return delegate_; }

    const std::string& helperPath() const { return settings_.helperPath; }
    [[nodiscard]] bool isHelperInstalled() const;

    void checkHelperVersionWithCompletion(VersionCompletion completion);
    void installHelperWithCompletion(InstallCompletion completion);
    void installHelperAttempt(int attempt, InstallCompletion completion);
    void removeStaleHelperWithAuth(std::function<void(bool ok)> completion);

    // The connection, created when none exists.
    ipc::IpcConnection& getConnection();

    void connectWithConfig(const std::string& config, const std::optional<std::string>& username,
                           const std::optional<std::string>& password, int splitMode,
                           const std::optional<std::vector<std::string>>& routeCIDRs,
                           ConnectReplyHandler completion);
    void disconnectWithCompletion(std::function<void(bool ok)> completion);
    void getStatusWithCompletion(std::function<void(std::string status, Json info)> completion);

    // Exported to the helper: notes the response, then tells the delegate.
    void vpnStateDidChange(int state, const Json& info) override;
    // Every reply and state report: the helper is there.
    void noteHelperResponded();

  private:
    void connectionWentAway(const ipc::IpcConnection* which, std::uint64_t answersAtLoss);
    void log(const std::string& line) { systemLog_.write(line); }

    MainQueue& queue_;
    SystemLog& systemLog_;
    ServiceInstaller& installer_;
    HelperClientSettings settings_;
    HelperClientDelegate* delegate_ = nullptr;        // main queue only
    std::unique_ptr<ipc::IpcConnection> connection_;  // main queue only
    std::atomic<bool> connectionWasEstablished_{false};
    std::atomic<bool> connectionLossReported_{false};
    std::atomic<std::uint64_t> answers_{0};  // replies and reports seen so far
    // Tasks posted to the main queue run only while this lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
