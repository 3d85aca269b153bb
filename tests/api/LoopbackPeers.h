// Peers on 127.0.0.1 with ephemeral ports for tests that drive real HTTP: a server
// that answers (cpp-httplib on its own thread), a port that accepts connections but
// never answers, and a port that refuses them. Each stops when destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kova::test {

inline std::uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

inline int loopbackSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

inline std::string loopbackBase(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// The kernel completes the handshake for queued connections; nobody ever reads them.
class SilentListener {
  public:
    SilentListener() : fd_(loopbackSocket()) { ::listen(fd_, 16); }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string base() const { return loopbackBase(boundPort(fd_)); }

    // The oldest queued connection (taking it sends nothing), or -1 after `timeout`.
    int acceptOne(std::chrono::milliseconds timeout) {
        pollfd listening{fd_, POLLIN, 0};
        if (::poll(&listening, 1, static_cast<int>(timeout.count())) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Reads and drops what the client sends until it closes the connection (true) or
    // `timeout` passes (false); closes `conn` either way.
    static bool closedByClient(int conn, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool closed = false;
        char buffer[4096];
        while (conn >= 0 && !closed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{conn, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            if (::recv(conn, buffer, sizeof buffer, 0) <= 0) closed = true;
        }
        if (conn >= 0) ::close(conn);
        return closed;
    }

  private:
    int fd_;
};

// Bound but not listening: every connection attempt is refused at once.
class RefusingPort {
  public:
    RefusingPort() : fd_(loopbackSocket()) {}
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string base() const { return loopbackBase(boundPort(fd_)); }

  private:
    int fd_;
};

// A cpp-httplib server on 127.0.0.1. Register handlers on server() before start().
class LoopbackHttpServer {
  public:
    // Without TCP_NODELAY the server's separate header and body writes meet delayed
    // acknowledgements, and every answer waits about 40 ms.
    LoopbackHttpServer() { server_.set_tcp_nodelay(true); }
    ~LoopbackHttpServer() { stop(); }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    httplib::Server& server() { return server_; }

    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Connections queue from here on, before the accept loop runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        while (!server_.is_running()) std::this_thread::yield();
        server_.stop();
        thread_.join();
    }
    std::string base() const { return loopbackBase(static_cast<std::uint16_t>(port_)); }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace kova::test
