// What the personal-server agent asks of the daemon: installation, the server's
// configuration, start and stop, home-network access and status. The daemon's client
// is the one implementation; the agent's tests hand in their own. Main queue only;
// every completion runs once, on the main queue (an early installation success may
// run within the call).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Error.h"
#include "core/Json.h"
#include "ipc/ServerProtocol.h"

namespace kova {

class ServerDaemon {
  public:
    using InstallCompletion = std::function<void(bool ok, std::optional<Error> error)>;
    using ConfigureCompletion =
        std::function<void(bool ok, bool portForwardOpen, std::optional<std::string> error)>;
    using StartCompletion = std::function<void(bool ok, std::optional<std::string> error)>;
    using OkCompletion = std::function<void(bool ok)>;
    using StatusCompletion = std::function<void(std::int64_t state, Json info)>;

    virtual ~ServerDaemon() = default;

    [[nodiscard]] virtual bool isDaemonInstalled() const = 0;
    virtual void ensureInstalledWithCompletion(InstallCompletion completion) = 0;
    virtual void configureWithServerBinary(const std::string& serverBinary,
                                           const std::string& config, const ServerPKIEntries& pki,
                                           int port, ConfigureCompletion completion) = 0;
    virtual void deconfigureWithCompletion(OkCompletion completion) = 0;
    virtual void startServerWithCompletion(StartCompletion completion) = 0;
    virtual void stopServerWithCompletion(OkCompletion completion) = 0;
    // No owner name is sent as "", which the daemon takes as "keep the current one".
    virtual void setLANAccess(std::int64_t mode, const std::optional<std::string>& ownerCN,
                              OkCompletion completion) = 0;
    virtual void getHostStatusWithCompletion(StatusCompletion completion) = 0;
};

}  // namespace kova
