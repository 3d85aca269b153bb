// Who may talk to a root service.
//
// The boundary is the peer's user: root or a member of the service group
// (primary or supplementary), as the kernel reports it for the socket. The
// socket file's own group and mode say the same thing one step earlier.
//
// The program checks that follow (the peer's executable is an allowed client,
// and it runs without LD_PRELOAD) only stop accidents: a member of the group can
// connect and then exec the allowed program, or start it under a debugger. So
// every request from an admitted peer is untrusted input, and nothing an admitted
// peer sends may make root run code: each operation validates its arguments, and
// the helper's option allow-list is where a configuration is held to that.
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
    // The environment the peer was started with named LD_PRELOAD (only known
    // when /proc/PID/environ was readable).
    bool preloadsLibraries = false;
    // The kernel refused to show the executable or the environment for lack of
    // privilege: a service kept to a small capability set (no CAP_SYS_PTRACE)
    // cannot inspect another user's process. The program checks, which only stop
    // accidents, cannot be made then; the user check still decides.
    bool executableUnreadable = false;
    bool environmentUnreadable = false;
};

// Reads SO_PEERCRED, SO_PEERGROUPS, /proc/PID/exe and /proc/PID/environ for a
// connected socket. Where the kernel offers SO_PEERPIDFD, the /proc readings are
// checked to belong to the process that connected (not a later process that got
// its PID): when that process is gone by then, the executable reads as unknown.
[[nodiscard]] Result<PeerCredentials> readPeerCredentials(int fd);

struct PeerPolicy {
    std::vector<uid_t> allowedUids{0};
    std::optional<gid_t> allowedGroup;
    std::vector<std::string> allowedExecutables;
    // False only for an unprivileged test peer serving its own user: then the user
    // alone decides, whatever program connects (the program checks guard a root service
    // against accidents, and such a peer has nothing to guard).
    bool checkProgram = true;

    // Empty when allowed, otherwise why not (for the log line; it may hold the
    // peer's executable path as it is, so escape it before logging).
    [[nodiscard]] std::string refusalReason(const PeerCredentials& peer) const;
    // For an admitted peer: which program checks could not be made (see
    // PeerCredentials), for one log line; empty when all were made.
    [[nodiscard]] static std::string skippedChecks(const PeerCredentials& peer);
    [[nodiscard]] bool allows(const PeerCredentials& peer) const {
        return refusalReason(peer).empty();
    }

    // Root, the group `groupName` when it exists, the installed application, plus
    // the programs listed in kAllowedClientsFile.
    [[nodiscard]] static PeerPolicy standard(const std::string& groupName = kServiceGroupName);
};

// The id of the group `name`, or nothing when no such group exists.
[[nodiscard]] std::optional<gid_t> groupIdForName(const std::string& name);

// The absolute paths listed in `path`. The file is ignored (empty list) unless it is
// a regular file owned by `requiredOwner` that neither group nor others may write.
[[nodiscard]] std::vector<std::string> readAllowedClientsFile(const std::string& path,
                                                              uid_t requiredOwner = 0);

}  // namespace kova::ipc
