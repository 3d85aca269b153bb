/*
 * Tests a UDP port by binding an IPv4 socket to it, so the answer holds only for that moment.
 */
#include "personal_server/UdpPortCheck.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kova {

bool PosixUdpPortCheck::canBind(int port) const {
    // Port 0 would bind to any free port, and the 16-bit cast below would turn 65537 into 1.
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

}  // namespace kova
