/*
 * Looks a host up in the fake resolver's map; an unknown name and a value that is not dotted IPv4
 * both give no address.
 */
#include "tests/discovery/ProbeTestSupport.h"

#include <arpa/inet.h>

namespace kova::test {

std::optional<in_addr> FakeResolver::resolveIpv4(const std::string& host) const {
    const auto it = names_.find(host);
    in_addr address{};
    if (it == names_.end() || ::inet_pton(AF_INET, it->second.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return address;
}

}  // namespace kova::test
