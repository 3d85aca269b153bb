/*
 * Takes waiting peers off the listener and decides which of them get in. Each accepted descriptor
 * passes through credentials, policy and a connection slot in that order, and a peer that fails
 * any step is dropped before it costs a slot. When accepting fails for lack of descriptors, a
 * spare one is given up briefly to drop a waiting peer. If that does not work, a rest time is set,
 * which listening() reports and later clears.
 */
#include "ipc/PeerAdmission.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/IpcServer.h"

namespace kova::ipc {

namespace {

// How long the listener rests when no descriptor is left even to shed a peer.
constexpr auto kListenerPause = std::chrono::seconds(1);

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Skips "." and "..". The count includes the descriptor opendir() itself uses, so it is
        // one higher than what stays open afterwards.
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The connection caps lowered to what the descriptor limit allows: half the free
// descriptors for peers, and one user at most half of those.
UidShares::Caps connectionCaps(const IpcServerLimits& limits) {
    std::size_t total = limits.maxConnections;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        const std::size_t open = openDescriptorCount();
        const std::size_t soft = static_cast<std::size_t>(rl.rlim_cur);
        const std::size_t spare = soft > open ? soft - open : 0;
        // With a soft limit of 64 and 14 open, 50 are spare and the total drops to 25. With a
        // limit of 1024 and 24 open, half the spare is 500 and a configured 64 stands.
        total = std::min(total, spare / 2);
    }
    // At least 1 is passed on, even when no descriptor is spare.
    return UidShares::capsFor(std::max<std::size_t>(total, 1), limits.maxConnectionsPerUser);
}

FileDescriptor openReserve() {
    return FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

std::string pidText(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid);
}

}  // namespace

// The member order in the class matters: the listener and the reserve are open before slots_ is
// set up, so both are counted as used when the caps are worked out.
PeerAdmission::PeerAdmission(FileDescriptor listener, const PeerPolicy& policy,
                             const IpcServerLimits& limits, ServerLog& log, const Clock& clock)
    : listener_(std::move(listener)),
      reserve_(openReserve()),
      policy_(policy),
      log_(log),
      clock_(clock),
      slots_(connectionCaps(limits)) {}

bool PeerAdmission::listening(SteadyTime now) {
    if (restingUntil_ && now >= *restingUntil_) restingUntil_.reset();
    return !restingUntil_;
}

std::vector<PeerAdmission::Admitted> PeerAdmission::acceptPending() {
    std::vector<Admitted> admitted;
    for (;;) {
        // The loop ends when nothing is waiting, which needs a non-blocking listener; the flags
        // here apply only to the accepted socket.
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            // An aborted connection concerns that one peer, and others may still be waiting behind
            // it.
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) break;
            if (err == EMFILE || err == ENFILE) {
                const Shed shed = shedPendingPeer();
                // The next accept will probably fail the same way and shed another peer, until the
                // queue is empty.
                if (shed == Shed::Dropped) continue;
                if (shed == Shed::NonePending) break;
            }
            // Nothing to shed with, or another failure: rest instead of spinning on
            // a listener that stays readable.
            log_.throttled("accept", std::string("accept failed (") + std::strerror(err) +
                                         "), not accepting for a second");
            restingUntil_ = clock_.now() + kListenerPause;
            break;
        }
        if (auto peer = admit(FileDescriptor(fd))) admitted.push_back(std::move(*peer));
    }
    return admitted;
}

// Owns the descriptor from here on, so every early return closes the connection.
std::optional<PeerAdmission::Admitted> PeerAdmission::admit(FileDescriptor fd) {
    auto creds = readPeerCredentials(fd.get());
    if (!creds) {
        log_.throttled("refused", "refused peer: " + creds.error().message);
        return std::nullopt;
    }
    const PeerCredentials& peer = creds.value();
    const std::string why = policy_.refusalReason(peer);
    if (!why.empty()) {
        log_.throttled("refused", "refused peer " + pidText(peer) + ": " + why);
        return std::nullopt;
    }
    // Checks that could not be made are only logged; the peer still goes on to the slot check.
    if (const std::string skipped = PeerPolicy::skippedChecks(peer); !skipped.empty()) {
        log_.throttled("unchecked", "peer " + pidText(peer) + ": " + skipped);
    }
    UidShares::Hold slot(slots_, peer.uid);
    switch (slot.grow(1)) {
        case UidShares::Refusal::None:
            break;
        case UidShares::Refusal::UserShare:
            log_.throttled("user capacity", "refused peer " + pidText(peer) +
                                                ": too many connections of user " +
                                                std::to_string(peer.uid));
            return std::nullopt;
        case UidShares::Refusal::Total:
            log_.throttled("capacity", "refused peer " + pidText(peer) + ": too many connections");
            return std::nullopt;
    }
    // peer refers into creds, so it must not be used once the credentials are moved out.
    return Admitted{std::move(fd), std::move(creds.value()), std::move(slot)};
}

PeerAdmission::Shed PeerAdmission::shedPendingPeer() {
    if (!reserve_.valid()) return Shed::Failed;
    // Frees exactly one descriptor for the accept below. Another thread may take it first, and
    // then the accept fails and the caller rests the listener.
    reserve_.reset();
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Saved at once, because close() and reopening the reserve can overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    reserve_ = openReserve();
    if (fd < 0) return err == EAGAIN || err == EWOULDBLOCK ? Shed::NonePending : Shed::Failed;
    log_.throttled("descriptors", "out of file descriptors, dropping new connections");
    // A peer was dropped either way, but without a new reserve the next one could not be, so the
    // caller is told to rest.
    return reserve_.valid() ? Shed::Dropped : Shed::Failed;
}

}  // namespace kova::ipc
