// The server configuration text the application sends, checked against the server
// column of the OpenVPN option table before the daemon stores it. OpenVPN runs it as
// root with scripts allowed, so anything that would run a program, load code, open a
// management interface, change user or folder, or read or write a file outside the
// server folder's "keys/" and "logs/" is refused. The daemon's own arguments supply
// the learn-address script and the management socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::daemon {

// Why the text is refused (naming the option and its line), or nothing when it is accepted.
[[nodiscard]] std::optional<std::string> serverConfigRefusal(std::string_view text);

}  // namespace kova::daemon
