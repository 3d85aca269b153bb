// One accepted, authorised peer of an IpcServer, as its handler sees it.
//
// Threading: every public call is thread-safe. Replies and pushes may be sent
// from any thread; the connection may outlive its server and then drops what it
// is given. The server thread alone uses the internal calls below.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/Json.h"
#include "ipc/Message.h"
#include "ipc/PeerPolicy.h"

namespace kova::ipc {

// What a connection needs from the loop that serves it: a nudge when it has
// output queued or wants to be closed. Any thread.
class ServerWaker {
  public:
    virtual ~ServerWaker() = default;
    virtual void wake() = 0;
};

class ServerConnection {
  public:
    // Queued in order; dropped when the connection is closed.
    void reply(std::uint64_t requestId, Json values);
    void push(const std::string& operation, Json arguments);
    // Closes the connection from the server side (the peer sees it interrupted).
    void close();
    bool isOpen() const { return open_.load(); }
    const PeerCredentials& peer() const { return peer_; }

    // Internal, for the server thread. Takes ownership of `fd`.
    ServerConnection(int fd, PeerCredentials peer, std::weak_ptr<ServerWaker> waker);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    int fd() const { return fd_; }
    bool closeRequested() const { return closeRequested_.load(); }
    bool hasOutput() const;
    // Writes what the socket takes now; false when the peer is gone.
    bool flush();
    // Closes the socket and drops queued output; later sends are dropped.
    void markClosed();

  private:
    void send(const Message& message);
    bool flushLocked();
    void wake();

    mutable std::mutex mutex_;
    int fd_;
    std::string outgoing_;
    std::atomic<bool> open_{true};
    std::atomic<bool> closeRequested_{false};
    PeerCredentials peer_;
    std::weak_ptr<ServerWaker> waker_;
};

}  // namespace kova::ipc
