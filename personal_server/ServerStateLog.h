// Writes the daemon's state pushes and one status answer to the log. It stands in for
// the personal-server agent, which is the client's real delegate, so that a run
// against a daemon named on the command line shows what that daemon says.
// Main queue only; the log must outlive it.
#pragma once

#include <cstdint>

#include "core/Json.h"
#include "core/SystemLog.h"
#include "personal_server/ServerHelperClient.h"

namespace kova {

class ServerStateLog final : public ServerHelperClientDelegate {
  public:
    explicit ServerStateLog(SystemLog& log) : log_(log) {}

    void serverHelperClient(ServerHelperClient& client, std::int64_t state,
                            const Json& info) override;
    // Asks the daemon for its status once (which also opens the connection, so its
    // pushes start to arrive) and logs the answer.
    void logStatusOf(ServerHelperClient& client);

  private:
    SystemLog& log_;
};

}  // namespace kova
