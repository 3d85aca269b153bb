// Choosing the server's UDP port: the candidates, and the walk over them that asks
// this machine whether a port is free and the router whether it maps it. Blocking;
// runs on a background thread with a router object of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "personal_server/HomeRouter.h"
#include "personal_server/UdpPortCheck.h"

namespace kova {

inline constexpr const char* kMappingDescription = "KOVA personal server";

// 1984, 1986, 1988, 1990, then the even ports 41984–42100: 63 in all.
[[nodiscard]] std::vector<int> portCandidates();
// The candidates with `current` moved to the front (when above 0).
[[nodiscard]] std::vector<int> portCandidatesPreferring(int current);

struct PortChoiceInput {
    std::vector<int> candidates;
    int preferredPort = 0;  // chosen by hand; 0 when none
    int currentPort = 0;    // the server's own port, free although the server holds it
    std::optional<std::string> lanIP;
};

struct PortChoice {
    int port = 0;  // 0 when no port was free
    bool mapped = false;
    // The router's WAN address when it answered and gave one.
    std::optional<std::string> routerAddress;
};

[[nodiscard]] PortChoice choosePort(const PortChoiceInput& input, HomeRouter& router,
                                    const UdpPortCheck& ports);

}  // namespace kova
