// Counts the clients of the running server by asking its management interface
// "status 2" over the Unix socket in the server folder (root-only: the folder is 0700),
// one short connection per count with 1-second send and receive time-outs.
#pragma once

#include <string>

#include "daemon/ServerPorts.h"

namespace kova::daemon {

class ManagementClientCounter final : public ClientCounter {
  public:
    explicit ManagementClientCounter(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    [[nodiscard]] long connectedClients() override;

  private:
    std::string socketPath_;
};

}  // namespace kova::daemon
