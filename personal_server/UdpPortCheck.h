// Whether a UDP port is free on this machine: a socket bound to it on all addresses
// (and closed at once). Called on background threads.
#pragma once

namespace kova {

class UdpPortCheck {
  public:
    virtual ~UdpPortCheck() = default;
    [[nodiscard]] virtual bool canBind(int port) const = 0;
};

class PosixUdpPortCheck final : public UdpPortCheck {
  public:
    [[nodiscard]] bool canBind(int port) const override;
};

}  // namespace kova
