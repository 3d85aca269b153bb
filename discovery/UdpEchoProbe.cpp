/*
 * Measures a server by sending a burst of encoded UDP requests and timing the echoes. One call to
 * probeHost derives the keys, finds an IPv4 address, sends every request, then collects replies
 * until all have arrived or the window closes. The sequence number ties the phases together: it
 * selects the send time for an echo's latency and marks the echo as counted. Each call has its own
 * socket, nonce and buffers, so calls share only the members set at construction.
 */
#include "discovery/UdpEchoProbe.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <optional>

namespace kova {

namespace {

using Steady = std::chrono::steady_clock;

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same descriptor twice. A failed socket call leaves fd_ negative, which callers
// must check.
class UdpSocket {
  public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The time left as a receive timeout; a zero timeout would mean "wait forever".
timeval receiveTimeout(Steady::duration left) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (micros < 0) micros = 0;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    // Less than a microsecond left truncates to 0, so the wait is raised to one millisecond and
    // may overrun the deadline by about that much. A full 2.5 s becomes 2 s and 500000
    // microseconds.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    return tv;
}

std::optional<in_addr> parseDottedIpv4(const std::string& host) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    return address;
}

}  // namespace

UdpEchoProbe::UdpEchoProbe(const HostResolver& resolver, const Clock& wallClock,
                           const ProbeConstants& constants, Duration replyWindow)
    : resolver_(resolver),
      wallClock_(wallClock),
      constants_(constants),
      replyWindow_(replyWindow) {}

KOVAProbeResult UdpEchoProbe::probeHost(const std::string& host, long port, std::int32_t secret,
                                        std::int32_t maxBallast) const {
    KOVAProbeResult result;
    const ProbeKeys keys =
        probeKeys(secret, maxBallast, probeEpoch(wallClock_.nowSystem(), constants_), constants_);

    std::optional<in_addr> address = parseDottedIpv4(host);
    // A literal IPv4 address skips the resolver. If the name does not resolve either, the result
    // is returned as constructed, not marked unreachable, because no server was contacted.
    if (!address) address = resolver_.resolveIpv4(host);
    if (!address) return result;

    // A port outside 1-65535 would silently be cut to another port: nothing answers it.
    const UdpSocket socket;
    if (socket.fd() < 0 || port < 1 || port > 65535) {
        result.reach = KOVAProbeResult::kUnreachable;
        return result;
    }
    ProbeNonce nonce{};
    // A fresh nonce for each call lets acceptProbeReply match echoes to this burst. Without random
    // bytes nothing is sent.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        result.reach = KOVAProbeResult::kUnreachable;
        return result;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr = *address;

    // The burst goes out back to back: throughput is read from how the echoes spread.
    std::array<Steady::time_point, kProbeBurst> sentAt{};
    for (std::uint16_t sequence = 0; sequence < kProbeBurst; ++sequence) {
        const auto request = probeRequest(keys, nonce, sequence);
        const auto wire = probeToWire(keys, request);
        // Taken after encoding and just before sending, so the cost of building the request does
        // not count as latency.
        sentAt[sequence] = Steady::now();
        if (wire) {
            // A lost request shows as a missing echo; nothing else to do about it.
            (void)::sendto(socket.fd(), wire->data(), wire->size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }

    // The window opens after the last request, so time spent sending does not shorten the wait for
    // replies.
    const Steady::time_point deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(replyWindow_);
    std::bitset<kProbeBurst> accepted;
    std::uint64_t receivedBytes = 0;
    std::optional<Steady::duration> bestLatency;
    Steady::time_point firstReply = Steady::time_point::max();
    Steady::time_point lastReply = Steady::time_point::min();
    std::array<std::uint8_t, kProbeReceiveBufferSize> buffer{};
    while (accepted.count() < kProbeBurst) {
        const Steady::time_point now = Steady::now();
        // Checked on every round, including after rejected datagrams, so a stream of unusable
        // packets cannot keep the loop running past the deadline.
        if (now >= deadline) break;
        // Echoes arrive in bursts: take one already queued without arming the timeout.
        ssize_t received = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const timeval timeout = receiveTimeout(deadline - now);
            if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
                break;
            }
            received = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        }
        if (received < 0) {
            // An interrupted wait goes round again, and its timeout is recomputed from what is
            // left of the window.
            if (errno == EINTR) continue;
            break;  // timed out, or the socket failed
        }
        // Read before decoding, so the work of checking the datagram is not added to its latency.
        const Steady::time_point at = Steady::now();
        const auto datagram = std::span(buffer.data(), static_cast<std::size_t>(received));
        const auto plain = probeFromWire(keys, datagram, kProbeReplyMinSize);
        if (!plain) continue;
        const auto sequence = acceptProbeReply(keys, *plain, nonce);
        // A repeated echo is dropped here; counting it twice would inflate the byte total and end
        // the loop before every sequence was seen.
        if (!sequence || accepted.test(*sequence)) continue;
        accepted.set(*sequence);
        receivedBytes += static_cast<std::uint64_t>(received);
        const Steady::duration latency = at - sentAt[*sequence];
        // Keeps the smallest latency of the burst, since queueing behind the other packets can
        // only lengthen the rest.
        bestLatency = bestLatency ? std::min(*bestLatency, latency) : latency;
        firstReply = std::min(firstReply, at);
        lastReply = std::max(lastReply, at);
    }

    if (accepted.none()) {
        result.reach = KOVAProbeResult::kUnreachable;
        return result;
    }
    result.reach = KOVAProbeResult::kReachable;
    // bestLatency is set whenever an echo was accepted, so the dereference is valid after the
    // check above. Fractions are cut: 12.9 ms is stored as 12.
    result.rttMs =
        static_cast<std::int64_t>(1000.0 * std::chrono::duration<double>(*bestLatency).count());
    const double spread = std::chrono::duration<double>(lastReply - firstReply).count();
    // A rate needs two echoes at different instants; otherwise the spread is 0 and the division
    // meaningless, so the speed keeps its initial value. For example, 32768 bytes over 0.25 s give
    // 32 / 0.25 = 128.
    if (accepted.count() >= 2 && spread > 0) {
        result.speedKBps =
            static_cast<std::int64_t>(static_cast<double>(receivedBytes) / 1024.0 / spread);
    }
    return result;
}

}  // namespace kova
