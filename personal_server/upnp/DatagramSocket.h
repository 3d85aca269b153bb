// Port: the UDP socket that SSDP discovery sends its one search from and reads the
// answers on. The mapper opens one per discovery and drops it when done.
// Blocking; one thread at a time per socket. Production: PosixDatagramSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"

namespace kova::upnp {

struct Datagram {
    std::string bytes;
    // Dotted-quad IPv4 address the datagram came from.
    std::string senderIPv4;
};

class DatagramSocket {
  public:
    virtual ~DatagramSocket() = default;
    // Every receive() waits at most this long.
    [[nodiscard]] virtual bool setReceiveTimeout(Duration timeout) = 0;
    // One datagram to an IPv4 literal; false when it could not be sent.
    [[nodiscard]] virtual bool sendTo(std::string_view bytes, const std::string& ipv4,
                                      std::uint16_t port) = 0;
    // The next datagram, cut to `capacity` bytes; none on time-out or failure.
    [[nodiscard]] virtual std::optional<Datagram> receive(std::size_t capacity) = 0;
};

class DatagramSocketFactory {
  public:
    virtual ~DatagramSocketFactory() = default;
    // A fresh socket; none when the system refuses one.
    [[nodiscard]] virtual std::unique_ptr<DatagramSocket> open() = 0;
};

}  // namespace kova::upnp
