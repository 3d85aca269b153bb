// The listening side of a local service: one socket, one thread running a poll
// loop for the listener and all its connections. Every accepted peer is checked
// against the peer policy first; a refused peer is closed without a byte.
// A malformed or oversized frame closes only that connection, with a log line.
//
// An admitted peer may speak the protocol, not hold what others need. The
// connections and the input buffered across them are budgets of which each
// user gets its own share and root a reserve (UidShares); a peer must make its
// first request within a deadline of connecting and complete every frame within
// a deadline of its first byte; what a closed connection held is given back on
// every path. When descriptors run out the server sheds new connections or
// pauses listening instead of retrying at once. Lines a peer can cause are
// logged at most once a second per kind, and every logged value is escaped.
//
// The parts: PeerAdmission (accepting and caps), PeerInput (one connection's
// reading, budget and deadlines), ServerLoop (the poll loop and dispatch),
// ServerConnection (what the handler replies through).
//
// Threading: handler calls run on the server thread, one at a time, in arrival
// order per connection; they must return quickly. Replies and pushes may be sent
// from any thread through the ServerConnection, which may outlive the server (it
// then drops what it is given).
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/Clock.h"
#include "core/Error.h"
#include "core/SystemLog.h"
#include "ipc/Message.h"
#include "ipc/PeerPolicy.h"
#include "ipc/ServerConnection.h"

namespace kova::ipc {

class ServerLoop;

// What the service does with its connections. Called on the server thread.
class IpcServerHandler {
  public:
    virtual ~IpcServerHandler() = default;
    virtual void connectionOpened(const std::shared_ptr<ServerConnection>&) {}
    virtual void handleRequest(const std::shared_ptr<ServerConnection>& connection,
                               const Request& request) = 0;
    virtual void connectionClosed(const std::shared_ptr<ServerConnection>&) {}
};

// What one server grants its peers. A user's share of a budget is at most half
// of it, and root keeps one share for itself: the other users together stay
// below the total minus that reserve. The connection caps are lowered further
// at start when the descriptor limit is small: peers get at most half of the
// descriptors free then.
struct IpcServerLimits {
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerUser = 8;
    // Input held across all connections: frames not yet complete.
    std::size_t maxBufferedInput = 32 * 1024 * 1024;
    // Two frames of the largest size.
    std::size_t maxBufferedInputPerUser = 8 * 1024 * 1024;
    // From connecting to the end of the first request: a connection that says
    // nothing is closed. After a request a peer may stay quiet (waiting for
    // pushes): its slot is then bounded by the per-user cap alone.
    Duration silentConnectionTimeout = std::chrono::seconds(10);
    // From a frame's first byte to its last.
    Duration partialFrameTimeout = std::chrono::seconds(10);
};

struct IpcServerOptions {
    IpcServerOptions() = default;
    // The four that every server names; the rest keep their defaults.
    IpcServerOptions(std::string path, mode_t mode, PeerPolicy peerPolicy, std::string prefix)
        : socketPath(std::move(path)),
          socketMode(mode),
          policy(std::move(peerPolicy)),
          logPrefix(std::move(prefix)) {}

    std::string socketPath;
    mode_t socketMode = 0660;
    PeerPolicy policy;
    // Prefix of this server's log lines, e.g. "net.kova.helper: ".
    std::string logPrefix;
    // Group of the socket file (the service group from the configuration), so
    // its members can connect through a 0660 socket.
    std::optional<gid_t> socketGroup;
    IpcServerLimits limits;
    // Deadlines are read from this clock; the machine's when none.
    const Clock* clock = nullptr;
};

class IpcServer {
  public:
    // `handler` and `log` must outlive the server.
    IpcServer(IpcServerOptions options, IpcServerHandler& handler, SystemLog& log);
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Binds the socket and starts the server thread.
    [[nodiscard]] std::optional<Error> start();
    // Closes every connection, stops the thread and removes the socket file.
    // Not from a handler call.
    void stop();
    const std::string& socketPath() const { return options_.socketPath; }
    // Makes the loop look at its deadlines now (after a test moved its clock).
    void recheckDeadlines();
    // The caps in force after start() (see IpcServerLimits).
    std::size_t connectionCap() const;
    std::size_t connectionCapPerUser() const;
    // Input held now across connections; any thread.
    std::size_t heldInput() const;

  private:
    IpcServerOptions options_;
    IpcServerHandler& handler_;
    SystemLog& log_;
    std::shared_ptr<ServerLoop> loop_;
    std::thread thread_;
};

}  // namespace kova::ipc
