// The OpenVPN client configuration for one server record: the identity's template,
// the obfuscation line, one connection block per protocol and the inline key
// material; and the client metadata lines appended before the text goes to the
// helper. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>

#include "core/Json.h"
#include "discovery/ServerRecord.h"

namespace kova {

// The whole configuration text for `server` with key material from `identity`
// (a server's "pki" overrides the identity item by item; missing items are written
// empty). None when a connection block would have no address to dial: no protocol
// left, or no host (and no host6 for a protocol ending in "6").
[[nodiscard]] std::optional<std::string> assembleConfigForServer(const ServerRecord& server,
                                                                 const Json& identity);

// The text a connection to `server` uses: an imported record's own "profile" text,
// otherwise the assembled one.
[[nodiscard]] std::optional<std::string> configTextForServer(const ServerRecord& server,
                                                             const Json& identity);

// What this client tells the server about itself through peer information.
struct ClientMetadata {
    std::string appVersion;  // "<short version>.<build number>"
    std::string osVersion;   // "Linux_<major>.<minor>.<patch>"
    std::string deviceId;
};

// The metadata of this build on the running system, for the given device id.
[[nodiscard]] ClientMetadata clientMetadataForThisBuild(const std::string& deviceId);

// `config` followed by the "setenv" metadata lines.
[[nodiscard]] std::string configWithKOVAMetadata(const std::string& config,
                                                 const ClientMetadata& metadata);

}  // namespace kova
