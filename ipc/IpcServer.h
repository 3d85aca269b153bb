// The listening side of a local service: one socket, one thread running a poll
// loop for the listener and all its connections. Every accepted peer is checked
// against the peer policy first; a refused peer is closed without a byte.
// A malformed or oversized frame closes only that connection, with a log line.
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

struct IpcServerOptions {
    std::string socketPath;
    mode_t socketMode = 0660;
    PeerPolicy policy;
    // Prefix of this server's log lines, e.g. "net.kova.helper: ".
    std::string logPrefix;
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

  private:
    IpcServerOptions options_;
    IpcServerHandler& handler_;
    SystemLog& log_;
    std::shared_ptr<ServerLoop> loop_;
    std::thread thread_;
};

}  // namespace kova::ipc
