// The server process as a child of the daemon: fork/exec with an argument vector (no
// shell, no PATH search, the fixed command environment), standard input from
// /dev/null, standard output and error shared with the daemon's log. A watcher thread
// per process reaps it and reports the exit; the thread owns what it needs, so a
// handle dropped early leaves nothing dangling.
#pragma once

#include "daemon/ServerPorts.h"

namespace kova::daemon {

class ChildServerLauncher final : public ServerLauncher {
  public:
    [[nodiscard]] Result<std::unique_ptr<ServerProcess>> launch(
        const ServerLaunch& launch, std::function<void(int status)> onExit) override;
};

}  // namespace kova::daemon
