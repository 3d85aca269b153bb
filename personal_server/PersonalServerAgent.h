// The application's one object for the personal server: it runs the guided setup
// (prerequisites, port choice, registration, daemon installation, configuration,
// start, the check from the internet, going online), starts, stops and deletes the
// server, learns this machine's public address and whether it sits behind carrier
// NAT, keeps the home-network access choice and the owner's certificate name in step
// with the daemon, and mirrors the daemon's state for the windows.
//
// Made once at the composition root and made the daemon client's delegate there.
// Main queue only; the router and port checks run as background work, each with a
// fresh router object, and hand their results back to the main queue. Completions
// and replies still pending when the agent is destroyed are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/PersonalServerHosting.h"
#include "core/MainQueue.h"
#include "core/NetworkInterfaces.h"
#include "core/UserDefaults.h"
#include "personal_server/BackgroundWork.h"
#include "personal_server/HomeRouter.h"
#include "personal_server/HomeServerBackend.h"
#include "personal_server/PersonalServerAccount.h"
#include "personal_server/PersonalServerControls.h"
#include "personal_server/ServerDaemon.h"
#include "personal_server/ServerHelperClient.h"
#include "personal_server/UdpPortCheck.h"

namespace kova {

// Everything the agent uses; all must outlive it. The router factory and the port
// check are used from background work, so they must also outlive `background`'s work.
struct PersonalServerAgentPorts {
    MainQueue& queue;  // also the clock
    UserDefaults& defaults;
    ServerDaemon& daemon;
    HomeServerBackend& backend;
    PersonalServerAccount& account;
    HomeRouterFactory& routers;
    BackgroundWork& background;
    const UdpPortCheck& udpPorts;
    const NetworkInterfaces& interfaces;
    // The account's full name from the system, for the default server name.
    std::function<std::string()> systemFullUserName;
    // The OpenVPN executable the daemon is configured to run.
    std::string serverExecutablePath;
};

class PersonalServerAgent final : public PersonalServerControls,
                                  public PersonalServerHosting,
                                  public ServerHelperClientDelegate {
  public:
    using AddressCompletion = std::function<void(std::optional<std::string> address)>;

    explicit PersonalServerAgent(PersonalServerAgentPorts ports);
    ~PersonalServerAgent() override;
    PersonalServerAgent(const PersonalServerAgent&) = delete;
    PersonalServerAgent& operator=(const PersonalServerAgent&) = delete;

    // ---- PersonalServerControls ----
    bool busy() const override { return busy_; }
    bool stopping() const override { return stopping_; }
    std::int64_t hostState() const override { return hostState_; }
    const Json& hostInfo() const override { return hostInfo_; }
    const std::string& busyTitle() const override { return busyTitle_; }
    bool configured() const override;
    bool running() const override;
    std::string serverName() const override;
    std::string defaultServerName() const override;
    std::int64_t serverId() const override;
    long port() const override;
    long connectedClients() const override;
    bool needsManualPortForward() const override;
    bool behindCarrierNAT() const override;
    int reachability() const override;
    long verifyFailureCount() const override;
    long preferredPort() const override;
    LanAccessMode lanAccess() const override;
    std::optional<std::string> lanIP() const override;
    std::optional<std::string> exitIPv4() const override;
    std::optional<std::string> publishedIPv4() const override;

    void setUpWithProgress(SetupProgress progress, SetupCompletion completion) override;
    void retryReachabilityWithProgress(SetupProgress progress, SetupCompletion completion) override;
    void startWithCompletion(StartCompletion completion) override;
    void stopWithCompletion(OkCompletion completion) override;
    void removeWithCompletion(OkCompletion completion) override;
    void setLANAccess(LanAccessMode mode, OkCompletion completion) override;
    void setServerName(const std::string& name) override;
    void setPreferredPort(long port) override;
    void refreshStatus() override;

    std::uint64_t addChangeObserver(ChangeObserver observer) override;
    void removeChangeObserver(std::uint64_t id) override;

    // ---- PersonalServerHosting ----
    // From "kovaHostRunning" alone; the daemon is not asked.
    bool isHosting() const override;
    void stopHostingWithCompletion(std::function<void()> completion) override;

    // ---- The daemon's pushes ----
    void serverHelperClient(ServerHelperClient& client, std::int64_t state,
                            const Json& info) override;
    // While busy, states 0 and 1 are ignored: the busy operation owns the display.
    void hostStateDidChange(std::int64_t state, const Json& info);

    // ---- Further operations ----
    void markOnlineWithCompletion(std::function<void()> completion);
    void syncOwnerCNIfLearned();
    // The certificate's common name (stored once learned), else the stored one, else
    // the sanitised e-mail address.
    std::string ownerCN();
    void resolvePublicIPv4WithCompletion(AddressCompletion completion);
    // One line about the router's mapping of `port` in the application log.
    void logRouterViewOfPort();

  private:
    using OperationId = std::uint64_t;
    using DaemonStartCompletion = std::function<void(bool ok, std::optional<std::string> error)>;

    void publish();
    void beginBusy(const std::string& title, bool stopping);
    void endBusy();
    void failWith(const std::string& message, const StartCompletion& completion);
    void failSetupAt(int stage, const std::string& message, const SetupCompletion& completion);
    void enterStage(int stage, const SetupProgress& progress);
    // A setup or retry step whose operation was overtaken by a newer one (a stop, a
    // delete) ends here without touching the state the newer one owns.
    [[nodiscard]] bool superseded(OperationId operation) const { return operation != operation_; }
    void interrupted(int stage, const SetupCompletion& completion) const;

    void firstFailedPrerequisiteWithCompletion(
        std::function<void(std::optional<std::string> message)> completion);
    void choosePortWithCompletion(std::function<void(int port, bool mapped)> completion);
    void setUpFromPort(int chosen, OperationId operation, const SetupProgress& progress,
                       const SetupCompletion& completion);
    void registered(const Json& reply, OperationId operation, const SetupProgress& progress,
                    const SetupCompletion& completion);
    void installAndConfigure(const Json& reply, OperationId operation,
                             const SetupProgress& progress, const SetupCompletion& completion);
    void startThenVerify(OperationId operation, const SetupProgress& progress,
                         const SetupCompletion& completion);
    void startDaemon(DaemonStartCompletion completion);
    void waitUntilRunning(int tries, OperationId operation, std::function<void()> then);
    void verifyThenPublishWithProgress(const SetupProgress& progress,
                                       const SetupCompletion& completion, OperationId operation);

    // Takes `address` as the public one when it is IPv4 text and the configuration it
    // was learned for still exists (`epoch`).
    void notePublicIPv4(const std::optional<std::string>& address, std::uint64_t epoch);
    void afterRouterAddress(const std::optional<std::string>& address, std::uint64_t epoch,
                            const AddressCompletion& completion);
    void refreshPublicAddress();
    void setRunning(bool running);
    [[nodiscard]] std::string token() const;
    [[nodiscard]] bool serverExecutablePresent() const;

    // Wraps a reply handler so that it runs only while the agent lives.
    template <class F>
    auto guarded(F f) const {
        return [alive = std::weak_ptr<int>(alive_), f = std::move(f)](auto&&... args) mutable {
            if (alive.lock()) f(std::forward<decltype(args)>(args)...);
        };
    }

    PersonalServerAgentPorts ports_;
    bool busy_ = false;
    bool stopping_ = false;
    std::int64_t hostState_ = 0;
    Json hostInfo_ = Json{{"configured", false}};
    std::string busyTitle_;
    // Counts busy operations; a step of an older one sees it moved on.
    OperationId operation_ = 0;
    // Counts deletions: addresses learned for a deleted configuration are not kept.
    std::uint64_t configurationEpoch_ = 0;
    std::map<std::uint64_t, ChangeObserver> observers_;
    std::uint64_t nextObserverId_ = 1;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
