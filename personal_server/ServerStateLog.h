// Writes the daemon's state pushes and one status answer to the log, and hands each
// push on to the personal-server agent, so that a run against a daemon named on the
// command line shows what that daemon says. Main queue only; the log and the next
// delegate must outlive it.
#pragma once

#include <cstdint>

#include "core/Json.h"
#include "core/SystemLog.h"
#include "personal_server/ServerHelperClient.h"

namespace kova {

class ServerStateLog final : public ServerHelperClientDelegate {
  public:
    explicit ServerStateLog(SystemLog& log, ServerHelperClientDelegate* next = nullptr)
        : log_(log), next_(next) {}

    void serverHelperClient(ServerHelperClient& client, std::int64_t state,
                            const Json& info) override;
    // Asks the daemon for its status once (which also opens the connection, so its
    // pushes start to arrive) and logs the answer.
    void logStatusOf(ServerHelperClient& client);

  private:
    SystemLog& log_;
    ServerHelperClientDelegate* next_;
};

}  // namespace kova
