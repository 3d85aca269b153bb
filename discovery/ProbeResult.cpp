/*
 * Turns a server record into the target it is probed as, and a target into the text key its result
 * is stored under.
 */
#include "discovery/ProbeResult.h"

namespace kova {

std::string keyForHost(const std::optional<std::string>& host, long port,
                       const std::optional<std::string>& exit) {
    return host.value_or("") + ":" + std::to_string(port) + ">" + exit.value_or("");
}

std::optional<ProbeTarget> targetForServer(const ServerRecord& record) {
    if (!record->host) return std::nullopt;
    return ProbeTarget{.host = *record->host,
                       .port = record.probePort(),
                       .exit = std::string("echo"),
                       .secret = record->secret.value_or(0),
                       .ballast = record->ballast.value_or(0)};
}

std::string keyForTarget(const ProbeTarget& target) {
    // An absent kind is replaced by the host, so host "a" with port 443 gives "a:443>a"; a kind
    // that is present but empty gives "a:443>".
    return keyForHost(target.host, static_cast<long>(target.port),
                      target.exit ? target.exit : std::optional<std::string>(target.host));
}

}  // namespace kova
