// Who may talk to a root service: the peer's user must be root or belong to the
// service group (primary or supplementary), and the peer's executable must be one
// of the allowed client programs. Both halves must hold.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"

namespace kova::ipc {

// Group whose members may use the services besides root.
inline constexpr const char* kServiceGroupName = "kova";
// Root-owned list of extra client programs, one absolute path a line ("#" comments),
// e.g. a development build's binary.
inline constexpr const char* kAllowedClientsFile = "/etc/kova/allowed-clients";

// What the kernel tells us about a connected peer.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    std::string executable;     // target of /proc/PID/exe; empty when unreadable
};

// Reads SO_PEERCRED, SO_PEERGROUPS and /proc/PID/exe for a connected socket.
[[nodiscard]] Result<PeerCredentials> readPeerCredentials(int fd);

struct PeerPolicy {
    std::vector<uid_t> allowedUids{0};
    std::optional<gid_t> allowedGroup;
    std::vector<std::string> allowedExecutables;

    // Empty when allowed, otherwise why not (for the log line).
    [[nodiscard]] std::string refusalReason(const PeerCredentials& peer) const;
    [[nodiscard]] bool allows(const PeerCredentials& peer) const {
        return refusalReason(peer).empty();
    }

    // Root, the "kova" group when it exists, the installed application, plus the
    // programs listed in kAllowedClientsFile.
    [[nodiscard]] static PeerPolicy standard();
};

// The absolute paths listed in `path`. The file is ignored (empty list) unless it is
// a regular file owned by `requiredOwner` that neither group nor others may write.
[[nodiscard]] std::vector<std::string> readAllowedClientsFile(const std::string& path,
                                                              uid_t requiredOwner = 0);

}  // namespace kova::ipc
