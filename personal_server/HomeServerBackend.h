// What the personal-server agent asks of the backend: registration, the check from
// the internet, online and offline, deregistration, renaming, and the two views of
// this machine's public address. Main queue only; every completion runs once, on the
// main queue, never within the call that started it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Error.h"
#include "core/Json.h"

namespace kova {

class HomeServerBackend {
  public:
    using ObjectCompletion = std::function<void(Result<Json>)>;
    // Whether the backend could check at all, and whether it reached the server.
    using VerifyCompletion = std::function<void(bool performed, bool reachable)>;
    // Success, and the address the backend saw when it gave one.
    using OnlineCompletion = std::function<void(bool ok, std::optional<std::string> ip)>;
    using DoneCompletion = std::function<void(bool ok)>;
    using AddressCompletion = std::function<void(std::optional<std::string> address)>;

    virtual ~HomeServerBackend() = default;

    // The reply object ("server_id", "port", "config", "pki") or an error.
    virtual void registerHomeServer(const std::string& token, const std::string& name, long port,
                                    const std::string& publicIP, ObjectCompletion completion) = 0;
    virtual void verifyHomeServer(std::int64_t serverId, const std::string& token,
                                  VerifyCompletion completion) = 0;
    virtual void onlineHomeServer(std::int64_t serverId, const std::string& token, long port,
                                  const std::string& publicIP, OnlineCompletion completion) = 0;
    virtual void offlineHomeServer(std::int64_t serverId, const std::string& token,
                                   DoneCompletion completion) = 0;
    virtual void deregisterHomeServer(std::int64_t serverId, const std::string& token,
                                      DoneCompletion completion) = 0;
    virtual void renameHomeServer(std::int64_t serverId, const std::string& name,
                                  const std::string& token, DoneCompletion completion) = 0;
    virtual void fetchPublicIPv4(AddressCompletion completion) = 0;
    // The geo record ("ip" is the address the backend sees) or an error.
    virtual void fetchGeo(ObjectCompletion completion) = 0;
};

}  // namespace kova
