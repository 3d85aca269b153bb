// Name servers for the tunnel. Where systemd-resolved runs, the tunnel device
// gets the profile's and the server's name servers and domains (all names go
// there, "~.", unless only listed networks use the tunnel) and is reverted when
// the tunnel goes down and when the helper starts. Elsewhere the system's name
// resolution is left alone, with a log line saying so.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/SystemLog.h"

namespace kova::helper {

class TunnelDns {
  public:
    virtual ~TunnelDns() = default;
    virtual void apply(const std::string& device, const std::vector<std::string>& servers,
                       const std::vector<std::string>& domains, bool allNames) = 0;
    virtual void revert(const std::string& device) = 0;
};

// systemd-resolved through resolvectl when resolved runs, else log lines only.
std::unique_ptr<TunnelDns> makeSystemTunnelDns(SystemLog& log, std::string logPrefix);

// Name servers and domains among pushed options ("dhcp-option DNS 10.8.0.1"),
// bare addresses and plain names only.
void collectPushedDns(const std::vector<std::string>& pushedOptions,
                      std::vector<std::string>& servers, std::vector<std::string>& domains);

}  // namespace kova::helper
