/*
 * Collects one connection's bytes into frames while charging them to its user's budget and timing
 * them. The caller reads with readOnce() and takes complete bodies with nextBody() until that
 * reports Drained. Both keep the start time of the current frame, from which deadline() works out
 * when the connection is overdue. release() gives back buffer and budget at the end.
 */
#include "ipc/PeerInput.h"

#include <sys/socket.h>
#include <algorithm>
#include <cerrno>

namespace kova::ipc {

namespace {
// A closed connection that held this much input is followed by a malloc_trim, so
// a burst of large frames does not keep the memory for the life of the process.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
}  // namespace

PeerInput::PeerInput(UidShares& shares, uid_t uid, SteadyTime accepted, Deadlines deadlines)
    : charge_(shares, uid), uid_(uid), accepted_(accepted), deadlines_(deadlines) {}

PeerInput::Outcome PeerInput::readOnce(int fd, std::size_t maxBytes, SteadyTime now) {
    char buf[16 * 1024];
    // maxBytes must be above 0: an empty read returns 0, which is taken below for the peer having
    // closed.
    const std::size_t want = std::min(sizeof(buf), maxBytes);
    ssize_t n;
    do {
        n = ::recv(fd, buf, want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Status::Drained, {}};
    if (n <= 0) return {Status::Close, {}};
    const auto got = static_cast<std::size_t>(n);
    // Charged before the bytes are stored, so input over the budget never reaches the reader.
    switch (charge_.grow(got)) {
        case UidShares::Refusal::None:
            break;
        case UidShares::Refusal::UserShare:
            return {Status::Close,
                    {"input", "too much input held by user " + std::to_string(uid_)}};
        case UidShares::Refusal::Total:
            return {Status::Close, {"input", "too much input held across connections"}};
    }
    reader_.feed(buf, got);
    // Set only by the first bytes of a frame, so a peer sending one byte at a time cannot push its
    // deadline back.
    if (!frameStarted_) frameStarted_ = now;
    return {Status::Progress, {}, got};
}

PeerInput::Outcome PeerInput::nextBody(std::string& body, SteadyTime now) {
    const auto status = reader_.next(body);
    if (status == FrameReader::Status::Oversized) {
        return {Status::Close, {"bad frame", "frame too large"}};
    }
    if (status == FrameReader::Status::NeedMore) return {Status::Drained, {}};
    spoken_ = true;
    // Returns the share of the extracted frame: with 300 bytes charged and 100 still buffered, 200
    // go back.
    charge_.shrinkTo(reader_.buffered());
    // Bytes left over begin the next frame.
    if (reader_.buffered() == 0) {
        frameStarted_.reset();
    } else {
        // The next frame gets its full time from now, not from the start of the one just taken.
        frameStarted_ = now;
    }
    return {Status::Progress, {}};
}

std::optional<SteadyTime> PeerInput::deadline() const {
    std::optional<SteadyTime> due;
    if (!spoken_) due = accepted_ + deadlines_.firstRequest;
    if (frameStarted_) {
        const SteadyTime frameDue = *frameStarted_ + deadlines_.frame;
        // The earlier limit wins. With 10 seconds for each, a first byte 4 seconds after
        // connecting gives 14, but the request is still due at 10.
        if (!due || frameDue < *due) due = frameDue;
    }
    return due;
}

std::string PeerInput::overdueReason() const {
    // After the first complete frame only the frame limit can expire.
    if (spoken_) return "frame not completed in time";
    const bool frameFirst =
        frameStarted_ && *frameStarted_ + deadlines_.frame <= accepted_ + deadlines_.firstRequest;
    return frameFirst ? "frame not completed in time" : "no request in time";
}

bool PeerInput::release() {
    // Read before the release, and by capacity, since a buffer that is empty now may still hold
    // the memory of a large frame.
    const bool trim = reader_.capacity() >= kTrimAfterBytes;
    reader_.release();
    charge_.reset();
    frameStarted_.reset();
    return trim;
}

}  // namespace kova::ipc
