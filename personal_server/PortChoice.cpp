/*
 * Walks the candidates in order and takes the first one that is free here and that the router maps
 * to this machine. Without a router the first free port is enough, and a port chosen by hand skips
 * the walk. The result says whether a mapping exists.
 */
#include "personal_server/PortChoice.h"

#include <algorithm>

namespace kova {

std::vector<int> portCandidates() {
    std::vector<int> ports{1984, 1986, 1988, 1990};
    for (int p = 41984; p <= 42100; p += 2) ports.push_back(p);
    return ports;
}

std::vector<int> portCandidatesPreferring(int current) {
    auto ports = portCandidates();
    if (current <= 0) return ports;
    // Removed before being put in front, so it appears once. A port outside the list, such as
    // 5000, is added.
    ports.erase(std::remove(ports.begin(), ports.end(), current), ports.end());
    ports.insert(ports.begin(), current);
    return ports;
}

PortChoice choosePort(const PortChoiceInput& input, HomeRouter& router, const UdpPortCheck& ports) {
    PortChoice choice;
    const std::string lanIP = input.lanIP.value_or("");
    if (input.preferredPort > 0) {
        choice.port = input.preferredPort;
        if (!lanIP.empty() && router.isAvailable()) {
            choice.routerAddress = router.externalIPAddress();
            choice.mapped = router.internalClientForUDPExternalPort(input.preferredPort) == lanIP ||
                            router.addUDPMapping(input.preferredPort, lanIP, kMappingDescription);
        }
        return choice;
    }
    const bool routerAnswers = router.isAvailable();
    if (routerAnswers) choice.routerAddress = router.externalIPAddress();
    int fallback = 0;
    for (int candidate : input.candidates) {
        // Binding would fail on the server's own port while it runs.
        const bool free = candidate == input.currentPort || ports.canBind(candidate);
        if (!free) continue;
        if (!routerAnswers) {
            choice.port = candidate;
            return choice;
        }
        const auto client = router.internalClientForUDPExternalPort(candidate);
        if (!client) {
            if (router.addUDPMapping(candidate, lanIP, kMappingDescription)) {
                choice.port = candidate;
                choice.mapped = true;
                return choice;
            }
            // Remembers the first free port the router refused to map. One mapped to another
            // machine never gets here.
            if (fallback == 0) fallback = candidate;
            continue;
        }
        if (*client == lanIP) {
            choice.port = candidate;
            choice.mapped = true;
            return choice;
        }
    }
    choice.port = fallback;
    return choice;
}

}  // namespace kova
