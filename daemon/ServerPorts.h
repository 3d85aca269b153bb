// Ports of the server controller: the server process, the default-route interface,
// the router port mapping, the idle-sleep inhibitor and the client count. Every call
// is made on the controller's queue and may block; adapters must outlive the controller.
#pragma once

#include <sys/types.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"

namespace kova::daemon {

// A started server. Dropping the handle does not stop the process; terminate() does.
class ServerProcess {
  public:
    virtual ~ServerProcess() = default;
    [[nodiscard]] virtual pid_t pid() const = 0;
    [[nodiscard]] virtual bool running() const = 0;
    // Asks the process to end (SIGTERM); its exit is still reported.
    virtual void terminate() = 0;
};

struct ServerLaunch {
    std::string executable;  // absolute path
    std::string workingDirectory;
    std::vector<std::string> arguments;  // after the program name
};

class ServerLauncher {
  public:
    virtual ~ServerLauncher() = default;
    // `onExit` is called once, from any thread, with the exit status when the process ends.
    [[nodiscard]] virtual Result<std::unique_ptr<ServerProcess>> launch(
        const ServerLaunch& launch, std::function<void(int status)> onExit) = 0;
};

class DefaultInterface {
  public:
    virtual ~DefaultInterface() = default;
    // The interface holding the IPv4 default route, or nothing.
    [[nodiscard]] virtual std::optional<std::string> name() const = 0;
};

// The UDP port mapping on the home router (external port = internal port).
class PortForwarding {
  public:
    virtual ~PortForwarding() = default;
    // Maps `port` to this machine's address on `extInterface`; true when the router kept it.
    [[nodiscard]] virtual bool open(int port, const std::optional<std::string>& extInterface) = 0;
    virtual void remove(int port) = 0;
};

class KeepAwake {
  public:
    virtual ~KeepAwake() = default;
    virtual void begin(std::string_view reason) = 0;
    virtual void end() = 0;
};

class ClientCounter {
  public:
    virtual ~ClientCounter() = default;
    // Clients the running server reports; 0 when it cannot be asked.
    [[nodiscard]] virtual long connectedClients() = 0;
};

// Lines of a "status 2" answer that begin with "CLIENT_LIST,".
[[nodiscard]] long countClientListLines(std::string_view statusAnswer);

}  // namespace kova::daemon
