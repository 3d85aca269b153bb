// What the personal-server windows read from the agent and ask of it: the mirrored
// daemon state, the stored choices, the guided setup and the server's actions. The
// agent is the one implementation; window tests hand in their own. Main queue only;
// every completion runs once, on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/SharedTypes.h"
#include "core/Json.h"

namespace kova {

// The guided setup's stages; 8 is reported only with a successful completion.
inline constexpr int kSetupStageCount = 8;
inline constexpr int kSetupStageFinished = 8;

class PersonalServerControls {
  public:
    virtual ~PersonalServerControls() = default;

    using SetupProgress = std::function<void(int stage, const std::string& label)>;
    // (true, 8, none) or (false, the failed stage, the message).
    using SetupCompletion =
        std::function<void(bool ok, int stage, std::optional<std::string> message)>;
    using StartCompletion = std::function<void(bool ok, std::optional<std::string> message)>;
    using OkCompletion = std::function<void(bool ok)>;

    // ---- Mirrored and derived state ----
    [[nodiscard]] virtual bool busy() const = 0;
    [[nodiscard]] virtual bool stopping() const = 0;
    [[nodiscard]] virtual std::int64_t hostState() const = 0;
    // The daemon's last status info; may hold "lastError".
    [[nodiscard]] virtual const Json& hostInfo() const = 0;
    [[nodiscard]] virtual const std::string& busyTitle() const = 0;
    [[nodiscard]] virtual bool configured() const = 0;
    [[nodiscard]] virtual bool running() const = 0;
    [[nodiscard]] virtual std::string serverName() const = 0;
    [[nodiscard]] virtual std::string defaultServerName() const = 0;
    [[nodiscard]] virtual std::int64_t serverId() const = 0;
    [[nodiscard]] virtual long port() const = 0;
    [[nodiscard]] virtual long connectedClients() const = 0;
    [[nodiscard]] virtual bool needsManualPortForward() const = 0;
    [[nodiscard]] virtual bool behindCarrierNAT() const = 0;
    // 0 not yet known, 1 reachable from the internet, 2 not reachable.
    [[nodiscard]] virtual int reachability() const = 0;
    [[nodiscard]] virtual long verifyFailureCount() const = 0;
    [[nodiscard]] virtual long preferredPort() const = 0;
    [[nodiscard]] virtual LanAccessMode lanAccess() const = 0;
    [[nodiscard]] virtual std::optional<std::string> lanIP() const = 0;
    [[nodiscard]] virtual std::optional<std::string> exitIPv4() const = 0;
    [[nodiscard]] virtual std::optional<std::string> publishedIPv4() const = 0;

    // ---- Operations ----
    virtual void setUpWithProgress(SetupProgress progress, SetupCompletion completion) = 0;
    virtual void retryReachabilityWithProgress(SetupProgress progress,
                                               SetupCompletion completion) = 0;
    virtual void startWithCompletion(StartCompletion completion) = 0;
    virtual void stopWithCompletion(OkCompletion completion) = 0;
    virtual void removeWithCompletion(OkCompletion completion) = 0;
    virtual void setLANAccess(LanAccessMode mode, OkCompletion completion) = 0;
    virtual void setServerName(const std::string& name) = 0;
    // Stores the port and publishes.
    virtual void setPreferredPort(long port) = 0;
    virtual void refreshStatus() = 0;

    // ---- "KOVAPersonalServerDidChange" ----
    // Observers run on the main queue after anything a window shows may have changed.
    // The id removes the observer again; an observer removed while the change is
    // being announced is not called after its removal.
    using ChangeObserver = std::function<void()>;
    virtual std::uint64_t addChangeObserver(ChangeObserver observer) = 0;
    virtual void removeChangeObserver(std::uint64_t id) = 0;
};

// The localised texts of the setup stages; empty outside 0–7 (help: 0–5).
[[nodiscard]] std::string labelForSetupStage(int stage);
[[nodiscard]] std::string helpForFailedStage(int stage);

}  // namespace kova
