/*
 * Carries out UDP sends and receives with blocking system calls, and supplies the real sleep
 * behind ThreadPauses. The factory hands each new descriptor to one socket object, which owns it
 * and closes it on destruction. The receive timeout is stored by the kernel on that descriptor, so
 * it has to be set before a receive that must not block without limit. Failures come back as null,
 * false or none, without the system's error code.
 */
#include "personal_server/upnp/PosixDatagramSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "personal_server/upnp/Pauses.h"

namespace kova::upnp {
namespace {

class PosixDatagramSocket final : public DatagramSocket {
  public:
    explicit PosixDatagramSocket(int fd) : fd_(fd) {}
    ~PosixDatagramSocket() override { ::close(fd_); }
    PosixDatagramSocket(const PosixDatagramSocket&) = delete;
    PosixDatagramSocket& operator=(const PosixDatagramSocket&) = delete;

    bool setReceiveTimeout(Duration timeout) override {
        // The kernel wants whole seconds and a remainder: 2.5 s is 2500000 us, giving tv_sec 2 and
        // tv_usec 500000. A zero timeval switches the timeout off, so the duration must be at
        // least one microsecond.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
        return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }

    bool sendTo(std::string_view bytes, const std::string& ipv4, std::uint16_t port) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return false;
        const auto sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return sent == static_cast<ssize_t>(bytes.size());
    }

    std::optional<Datagram> receive(std::size_t capacity) override {
        std::string buffer(capacity, '\0');
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
        // An expired timeout also arrives here as a negative count, so callers can't tell it from
        // a socket error. A count of 0 is a valid empty datagram and is returned as such.
        if (got < 0 || from.sin_family != AF_INET) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        char sender[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender)) return std::nullopt;
        return Datagram{std::move(buffer), sender};
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<DatagramSocket> PosixDatagramSocketFactory::open() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixDatagramSocket>(fd);
}

void ThreadPauses::pause(Duration span) {
    std::this_thread::sleep_for(span);
}

}  // namespace kova::upnp
