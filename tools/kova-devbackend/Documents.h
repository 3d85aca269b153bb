// The documents the development backend serves, as JSON values: the account identity
// behind "/cert", the server directory behind "/directory", the personal-server
// registration reply, and the default version and curated-site records.
#pragma once

#include <string>
#include <vector>

#include "core/Json.h"
#include "tools/kova-devbackend/DevBackend.h"
#include "tools/kova-devbackend/DevPki.h"
#include "tools/kova-devbackend/Scenario.h"

namespace kova::devbackend {

// OpenVPN client lines shared by every connection to a directory server.
[[nodiscard]] std::string clientTemplate();

// {"template", "ca", "cert", "key", "tls_crypt"} for `client`.
[[nodiscard]] Json identityDocument(const DevPki& pki, const CertAndKey& client);

// {"servers", "updated", "diagnostics", "client_ip"}. Testing servers only when `all`;
// the caller's own online personal servers first, with their key material in "pki".
[[nodiscard]] Json directoryDocument(const Scenario& scenario, bool all,
                                     const std::string& clientIp,
                                     const std::vector<PersonalServer>& personal, const DevPki& pki,
                                     const CertAndKey& client);

// OpenVPN server configuration for a personal server on `port`: subnet 10.8.0.0/24,
// keys under "keys/", log "logs/openvpn.log". No management interface: the daemon
// opens its own on a Unix socket and refuses one named in the text.
[[nodiscard]] std::string personalServerConfig(int port);

// {"server_id", "port", "config", "pki": {"ca", "cert", "key", "dh", "taKey"}}.
[[nodiscard]] Json registrationReply(const PersonalServer& server, const DevPki& pki);

// {"linux": {"version", "title", "file", "sha256"}} for the running build: no update.
[[nodiscard]] Json defaultVersions();

// A small curated payload with both lists, on documentation address ranges.
[[nodiscard]] Json defaultCurated();

// Current UTC time as "yyyy-MM-ddTHH:mm:ss.SSSZ".
[[nodiscard]] std::string isoTimestampNow();

}  // namespace kova::devbackend
