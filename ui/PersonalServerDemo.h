// A personal server and an application controller made of plain fields, for pictures
// of the personal-server window and for its tests: they answer from their fields,
// record each operation by name and keep its callbacks for the caller to answer.
// Nothing runs by itself and nothing leaves the process. Main thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "personal_server/PersonalServerControls.h"
#include "ui/PersonalServerWindowHost.h"

namespace kova {

// Changing a field takes effect at the next getter call but tells nobody; call announce() once the
// fields agree with each other.
class PersonalServerDemoAgent final : public PersonalServerControls {
  public:
    // ---- State, read by the getters ----
    bool isBusy = false;
    // Independent of `isBusy`: nothing here derives one from the other, so a caller that wants
    // both sets both.
    bool isStopping = false;
    // A HostState code as toInt gives it. derivedState picks the running and failed screens from
    // this value, not from `isRunning`, so runningServer sets both.
    std::int64_t host = 0;
    // Holds "configured" and, when the caller adds them, "clients" and "lastError"; configured(),
    // connectedClients() and the error screen read these keys by name.
    Json info = Json{{"configured", false}};
    std::string busyText;
    bool isRunning = false;
    std::string name;  // empty: the default name
    std::string defaultName = "Home Server";
    std::int64_t id = 0;
    // The port the screens print. The "port" entry in `info` is separate and isn't kept equal to
    // it.
    long udpPort = 1984;
    bool manualPortForward = false;
    bool carrierNAT = false;
    // The screens treat 2 as unreachable, and 1 takes away the "one more step" result of a setup.
    int reachable = 0;
    // From 2 upwards the unreachable text adds its hint about the provider.
    long verifyFails = 0;
    long preferred = 0;
    LanAccessMode lan = LanAccessMode::Owner;
    // When empty, the port rule says "this computer" in place of the address.
    std::optional<std::string> lanAddress = "192.168.1.20";
    std::optional<std::string> exitAddress;
    // When empty, the running screen says that the address is still being worked out.
    std::optional<std::string> publishedAddress;

    // ---- What was asked, and the callbacks still to answer ----
    std::vector<std::string> calls;
    // Set by both setup and the reachability retry. It stays here after being called, so the
    // caller can report several stages in a row through it.
    SetupProgress progress;
    SetupCompletion setupCompletion;
    StartCompletion startCompletion;
    OkCompletion stopCompletion;
    OkCompletion removeCompletion;
    OkCompletion lanCompletion;
    // The mode last passed to setLANAccess. None is also the starting value, so check
    // count("setLANAccess") to tell a request for None from no request.
    LanAccessMode lanAsked = LanAccessMode::None;
    // Every name asked for, in order; `name` itself doesn't change.
    std::vector<std::string> namesSet;
    std::vector<long> portsSet;

    // "configured" in the status info.
    void setConfigured(bool configured) { info["configured"] = configured; }
    // Tells every observer that something changed.
    void announce();
    // Lets a test see whether a window took its observer back.
    [[nodiscard]] std::size_t observerCount() const { return observers_.size(); }
    // How often an operation was asked for, matched on the exact method name stored in `calls`.
    [[nodiscard]] int count(const std::string& call) const;

    bool busy() const override { return isBusy; }
    bool stopping() const override { return isStopping; }
    std::int64_t hostState() const override { return host; }
    // A reference to the field itself, so later changes to `info` show through it.
    const Json& hostInfo() const override { return info; }
    const std::string& busyTitle() const override { return busyText; }
    bool configured() const override;
    bool running() const override { return isRunning; }
    // An empty `name` gives "Home Server" as long as `defaultName` is untouched.
    std::string serverName() const override { return name.empty() ? defaultName : name; }
    std::string defaultServerName() const override { return defaultName; }
    std::int64_t serverId() const override { return id; }
    long port() const override { return udpPort; }
    long connectedClients() const override;
    bool needsManualPortForward() const override { return manualPortForward; }
    bool behindCarrierNAT() const override { return carrierNAT; }
    int reachability() const override { return reachable; }
    long verifyFailureCount() const override { return verifyFails; }
    long preferredPort() const override { return preferred; }
    LanAccessMode lanAccess() const override { return lan; }
    std::optional<std::string> lanIP() const override { return lanAddress; }
    std::optional<std::string> exitIPv4() const override { return exitAddress; }
    std::optional<std::string> publishedIPv4() const override { return publishedAddress; }

    void setUpWithProgress(SetupProgress onProgress, SetupCompletion completion) override;
    void retryReachabilityWithProgress(SetupProgress onProgress,
                                       SetupCompletion completion) override;
    void startWithCompletion(StartCompletion completion) override;
    void stopWithCompletion(OkCompletion completion) override;
    void removeWithCompletion(OkCompletion completion) override;
    void setLANAccess(LanAccessMode mode, OkCompletion completion) override;
    void setServerName(const std::string& newName) override;
    void setPreferredPort(long newPort) override;
    // Only recorded: it neither changes a field nor calls announce().
    void refreshStatus() override { calls.push_back("refreshStatus"); }
    std::uint64_t addChangeObserver(ChangeObserver observer) override;
    // An unknown id is ignored, and calling this from inside an observer is fine because
    // announce() walks a copy.
    void removeChangeObserver(std::uint64_t observerId) override { observers_.erase(observerId); }

  private:
    std::map<std::uint64_t, ChangeObserver> observers_;
    std::uint64_t nextObserver_ = 1;
};

// Gives the window a VPN state and session from plain fields, and collects the addresses it would
// open instead of opening them.
class PersonalServerDemoHost final : public PersonalServerWindowHost {
  public:
    // Any value but Disconnected leads derivedState to the conflict screen, unless a setup run or
    // the server's own state comes first.
    ConnectionState state = ConnectionState::Disconnected;
    std::optional<std::string> token = "session-token";
    std::string site = "https://kova.test";
    std::vector<std::string> opened;
    int disconnects = 0;
    std::vector<std::string> webTokenRequests;
    WebTokenCompletion webTokenCompletion;

    ConnectionState connectionState() const override { return state; }
    // Counts the request but leaves `state` as it is; the caller moves it to Disconnected.
    void disconnect() override { ++disconnects; }
    std::optional<std::string> authToken() const override { return token; }
    void requestWebTokenWithToken(const std::string& sessionToken,
                                  WebTokenCompletion completion) override {
        // Each token is kept, but only the newest completion: a second request before the first is
        // answered replaces it.
        webTokenRequests.push_back(sessionToken);
        webTokenCompletion = std::move(completion);
    }
    std::string siteURL() const override { return site; }
    void openURL(const std::string& url) override { opened.push_back(url); }
};

}  // namespace kova
