// Accepting and caps: takes new connections from the listener, checks each peer
// against the policy, and gives it a connection slot from its user's share (see
// UidShares: a user at most its share, root a reserve). When descriptors run
// out it sheds new connections through a reserve descriptor, or rests the
// listener for a second instead of retrying at once.
//
// Threading: server thread only, except the caps, fixed at construction.
#pragma once

#include <optional>
#include <vector>

#include "core/Clock.h"
#include "ipc/PeerPolicy.h"
#include "ipc/ServerLog.h"
#include "ipc/UidShares.h"
#include "ipc/UnixSocket.h"

namespace kova::ipc {

struct IpcServerLimits;

class PeerAdmission {
  public:
    // `policy`, `log` and `clock` must outlive this.
    PeerAdmission(FileDescriptor listener, const PeerPolicy& policy, const IpcServerLimits& limits,
                  ServerLog& log, const Clock& clock);

    struct Admitted {
        FileDescriptor fd;
        PeerCredentials peer;
        UidShares::Hold slot;  // its place among the connections, held while it is open
    };
    // The peers waiting on the listener that may come in; the others are closed
    // without a byte.
    std::vector<Admitted> acceptPending();

    int listenerFd() const { return listener_.get(); }
    // False while the listener rests (out of descriptors).
    bool listening(SteadyTime now);
    std::optional<SteadyTime> restingUntil() const { return restingUntil_; }
    void closeListener() { listener_.reset(); }

    std::size_t connectionCap() const { return slots_.caps().total; }
    std::size_t userCap() const { return slots_.caps().perUser; }
    std::size_t openConnections() const { return slots_.held(); }

  private:
    enum class Shed { Dropped, NonePending, Failed };
    // Out of descriptors: drops one pending peer through the reserve descriptor.
    Shed shedPendingPeer();
    std::optional<Admitted> admit(FileDescriptor fd);

    FileDescriptor listener_;
    FileDescriptor reserve_;
    const PeerPolicy& policy_;
    ServerLog& log_;
    const Clock& clock_;
    UidShares slots_;
    std::optional<SteadyTime> restingUntil_;
};

}  // namespace kova::ipc
