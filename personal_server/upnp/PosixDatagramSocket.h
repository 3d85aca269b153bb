// The datagram socket port on a plain IPv4 UDP socket. Multicast sends leave through
// the interface the routing table picks for the group (TTL 1, the local network only).
#pragma once

#include "personal_server/upnp/DatagramSocket.h"

namespace kova::upnp {

class PosixDatagramSocketFactory final : public DatagramSocketFactory {
  public:
    std::unique_ptr<DatagramSocket> open() override;
};

}  // namespace kova::upnp
