// The listening side of a local service: one socket, one thread running a poll
// loop for the listener and all its connections. Every accepted peer is checked
// against the peer policy first; a refused peer is closed without a byte.
// A malformed or oversized frame closes only that connection, with a log line.
//
// No peer, admitted or not, can make the server spin or grow without bound: the
// number of connections is capped in total and per user, a frame must be
// complete within a deadline of its first byte, the input buffered across all
// connections is capped, and when descriptors run out the server sheds new
// connections (through a reserve descriptor) or pauses listening instead of
// retrying at once. Refusals are logged at most once a second per kind, and
// every logged value is escaped.
//
// Threading: handler calls run on the server thread, one at a time, in arrival
// order per connection; they must return quickly. Replies and pushes may be sent
// from any thread through the ServerConnection, which may outlive the server (it
// then drops what it is given).
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/Clock.h"
#include "core/Error.h"
#include "core/Json.h"
#include "core/SystemLog.h"
#include "ipc/Message.h"
#include "ipc/PeerPolicy.h"

namespace kova::ipc {

class ServerLoop;

// One accepted, authorised peer. Thread-safe.
class ServerConnection {
  public:
    // Queued in order; dropped when the connection is closed.
    void reply(std::uint64_t requestId, Json values);
    void push(const std::string& operation, Json arguments);
    // Closes the connection from the server side (the peer sees it interrupted).
    void close();
    bool isOpen() const { return open_.load(); }
    const PeerCredentials& peer() const { return peer_; }

    // Internal: built by the server loop.
    ServerConnection(int fd, PeerCredentials peer, std::shared_ptr<ServerLoop> loop);
    ~ServerConnection();

  private:
    friend class ServerLoop;
    void send(const Message& message);
    // Loop thread: writes what it can; false when the peer is gone.
    bool flushLocked();

    mutable std::mutex mutex_;
    int fd_;
    std::string outgoing_;
    std::atomic<bool> open_{true};
    std::atomic<bool> closeRequested_{false};
    PeerCredentials peer_;
    std::weak_ptr<ServerLoop> loop_;
};

// What the service does with its connections. Called on the server thread.
class IpcServerHandler {
  public:
    virtual ~IpcServerHandler() = default;
    virtual void connectionOpened(const std::shared_ptr<ServerConnection>&) {}
    virtual void handleRequest(const std::shared_ptr<ServerConnection>& connection,
                               const Request& request) = 0;
    virtual void connectionClosed(const std::shared_ptr<ServerConnection>&) {}
};

// What one server grants its peers. The connection caps are lowered further at
// start when the descriptor limit is small: peers get at most half of the
// descriptors free then, and one user at most half of those connections.
struct IpcServerLimits {
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerUser = 8;
    // Input held across all connections: partial frames and frames not yet handled.
    std::size_t maxBufferedInput = 32 * 1024 * 1024;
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

  private:
    IpcServerOptions options_;
    IpcServerHandler& handler_;
    SystemLog& log_;
    std::shared_ptr<ServerLoop> loop_;
    std::thread thread_;
};

}  // namespace kova::ipc
