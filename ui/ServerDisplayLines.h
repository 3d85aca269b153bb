// The main window's texts about servers: the button title, the "Server:" line and
// the address shortening, and which server the window shows when none is connected.
#pragma once

#include <optional>
#include <string>

#include "discovery/ServerRecord.h"

namespace kova {

// Long IPv6 addresses as "first:…:last"; anything without ":" or of at most 20
// characters unchanged.
[[nodiscard]] std::string shortenAddress(const std::string& address);
// "Server: <host or host6, shortened>".
[[nodiscard]] std::string connectionLineForServer(const ServerRecord& server);
// The picked server, else the preselected one; none without servers.
[[nodiscard]] std::optional<ServerRecord> effectiveServerForDisplay(
    const ServerList& servers, const std::optional<long long>& selectedServerId);
// "<flag> <name>  ▼", the name falling back to the host; empty without servers.
[[nodiscard]] std::string serverButtonTitle(const ServerList& servers,
                                            const std::optional<long long>& selectedServerId);
// "host:port" of the first "remote host port" line of a configuration, else "Unknown".
[[nodiscard]] std::string configEndpoint(const std::string& config);

}  // namespace kova
