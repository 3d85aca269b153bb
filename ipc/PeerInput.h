// What one connection has sent that the server holds: the bytes of frames not
// yet complete, charged to its user's share of the input budget, and the
// deadlines that keep a silent or slow peer from holding its place: a peer must
// complete its first request within a bound of connecting, and every frame
// within a bound of its first byte. A peer that has made a request may then
// stay quiet (a client waiting for pushes).
//
// The charge is what the reader holds, recomputed after every read and every
// frame taken, and given back whole by release() or the destructor, so no path
// (a bad frame, a closed peer, a missed deadline) leaves input counted.
//
// Threading: server thread only.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "ipc/Frame.h"
#include "ipc/UidShares.h"

namespace kova::ipc {

// Why the server closes a connection, for its log: a throttling kind and the
// reason. An empty kind: nothing to log (the peer went away).
struct Closure {
    std::string kind;
    std::string reason;
};

class PeerInput {
  public:
    struct Deadlines {
        Duration firstRequest;
        Duration frame;
    };
    PeerInput(UidShares& shares, uid_t uid, SteadyTime accepted, Deadlines deadlines);

    enum class Status { Progress, Drained, Close };
    struct Outcome {
        Status status = Status::Progress;
        Closure closure;        // for Close
        std::size_t bytes = 0;  // read, for Progress from readOnce
    };

    // One read from `fd`, of at most `maxBytes`: Progress when bytes came in,
    // Drained when there is nothing to read now, Close when the peer left or
    // its user's share (or the total) cannot hold what it sent.
    [[nodiscard]] Outcome readOnce(int fd, std::size_t maxBytes, SteadyTime now);
    // Progress with the next complete body in `body`, Drained when no frame is
    // complete, Close when the stream is unusable.
    [[nodiscard]] Outcome nextBody(std::string& body, SteadyTime now);

    // When the connection must have sent more; none while it may stay quiet.
    std::optional<SteadyTime> deadline() const;
    // The log reason once deadline() has passed.
    std::string overdueReason() const;

    // Drops what is held and gives the charge back; true when the memory it
    // held is worth returning to the system.
    bool release();
    std::size_t charged() const { return charge_.amount(); }

  private:
    FrameReader reader_;
    UidShares::Hold charge_;
    uid_t uid_;
    SteadyTime accepted_;
    Deadlines deadlines_;
    bool spoken_ = false;
    // When the frame now being received began; none between frames.
    std::optional<SteadyTime> frameStarted_;
};

}  // namespace kova::ipc
