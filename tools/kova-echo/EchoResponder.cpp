/*
 * Runs a UDP responder on one background thread: start binds a socket per configured port, creates
 * an eventfd and then launches serve, which polls them all. Each datagram is decoded with its
 * listener's keys, checked, counted, then perhaps dropped or altered, and re-encoded as its own
 * reply. A reply leaves at once or waits in a queue ordered by due time, whose head sets the poll
 * timeout. Keys and nonce counts are touched by that thread alone and need no lock; the two
 * counters are atomic because other threads read them.
 */
#include "tools/kova-echo/EchoResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <queue>
#include <random>

namespace kova {

namespace {

using Steady = std::chrono::steady_clock;

struct PendingReply {
    Steady::time_point due;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> wire;
    // Used through std::greater, this turns the priority queue into a min-heap, with the earliest
    // due reply on top.
    bool operator>(const PendingReply& other) const { return due > other.due; }
};

// The nonce is the eight bytes from offset 2, after the type and version bytes. It is copied in
// the machine's byte order, which is enough for a map key that never leaves the process.
std::uint64_t nonceKey(std::span<const std::uint8_t> plain) {
    std::uint64_t key = 0;
    std::memcpy(&key, plain.data() + 2, sizeof key);
    return key;
}

}  // namespace

struct EchoResponder::Listener {
    int fd = -1;
    EchoPort config;
    // Empty until the first request, which forces keysAt to derive keys whatever the epoch number
    // is.
    std::optional<std::uint64_t> epoch;
    ProbeKeys keys;
    std::map<std::uint64_t, long> repliesPerNonce;

    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    // Derives the keys again only when the epoch changes, so a burst within one epoch pays for
    // them once. The returned reference is to the cached member, which a later call may overwrite.
    const ProbeKeys& keysAt(std::uint64_t now, const ProbeConstants& constants) {
        if (epoch != now) {
            keys = probeKeys(config.secret, config.ballast, now, constants);
            epoch = now;
        }
        return keys;
    }
};

EchoResponder::EchoResponder(EchoResponderOptions options, const Clock& wallClock)
    : options_(std::move(options)), wallClock_(wallClock) {}

Result<std::unique_ptr<EchoResponder>> EchoResponder::start(EchoResponderOptions options,
                                                            const Clock& wallClock) {
    in_addr address{};
    if (::inet_pton(AF_INET, options.bindAddress.c_str(), &address) != 1) {
        return Error{"kova.echo", 1, "not an IPv4 address: " + options.bindAddress};
    }
    if (!options.allowNonLoopback && (ntohl(address.s_addr) >> 24) != 127) {
        return Error{"kova.echo", 2, "refusing to bind outside loopback: " + options.bindAddress};
    }
    if (options.ports.empty()) return Error{"kova.echo", 3, "no port to serve"};

    // From here an early return destroys the responder, and with it the sockets opened so far;
    // stop then does nothing, as no thread has started.
    std::unique_ptr<EchoResponder> responder(new EchoResponder(std::move(options), wallClock));
    for (const EchoPort& port : responder->options_.ports) {
        auto listener = std::make_unique<Listener>();
        listener->config = port;
        listener->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in bindTo{};
        bindTo.sin_family = AF_INET;
        bindTo.sin_addr = address;
        bindTo.sin_port = htons(port.port);
        if (listener->fd < 0 ||
            ::bind(listener->fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo) != 0) {
            return Error{
                "kova.echo", errno,
                "cannot bind port " + std::to_string(port.port) + ": " + std::strerror(errno)};
        }
        // A burst of 64 requests from several probes at once must not overflow the queue.
        const int bufferSize = 4 * 1024 * 1024;
        (void)::setsockopt(listener->fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        // Asks the kernel for the port, since a configured 0 is replaced by a free port during
        // bind.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &length);
        responder->boundPorts_.push_back(ntohs(bound.sin_port));
        responder->listeners_.push_back(std::move(listener));
    }
    responder->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (responder->wakeFd_ < 0) return Error{"kova.echo", errno, "cannot create an eventfd"};
    // Started last, because serve reads listeners_, options_ and wakeFd_ without a lock and they
    // must not change once it runs.
    responder->thread_ = std::thread([r = responder.get()] { r->serve(); });
    return responder;
}

EchoResponder::~EchoResponder() {
    // The thread must be joined before the eventfd and the listeners' sockets close, since it
    // polls and reads them.
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The write makes the eventfd readable, which wakes serve even from a wait without a timeout.
// Delayed replies still queued are discarded. A repeated call finds no joinable thread and
// returns; the serving thread itself must not call this, as it would join itself.
void EchoResponder::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
}

void EchoResponder::serve() {
    std::priority_queue<PendingReply, std::vector<PendingReply>, std::greater<>> pending;
    // A fixed seed makes the drop pattern repeatable for the same sequence of requests.
    std::mt19937 random(options_.randomSeed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const EchoBehaviour& behaviour = options_.behaviour;

    std::vector<pollfd> polled;
    polled.push_back({wakeFd_, POLLIN, 0});
    for (const auto& listener : listeners_) polled.push_back({listener->fd, POLLIN, 0});

    auto send = [this](const PendingReply& reply) {
        if (::sendto(reply.fd, reply.wire.data(), reply.wire.size(), 0,
                     reinterpret_cast<const sockaddr*>(&reply.to), sizeof reply.to) >= 0) {
            ++repliesSent_;
        }
    };

    auto handle = [&](Listener& listener, std::span<const std::uint8_t> datagram,
                      const sockaddr_in& from) {
        const ProbeKeys& keys = listener.keysAt(
            probeEpoch(wallClock_.nowSystem(), options_.constants), options_.constants);
        // The expected length depends on the current keys, so a datagram of any other size is
        // ignored before decoding.
        if (datagram.size() != kProbeRequestSize + keys.fillerLength) return;
        auto plain = probeFromWire(keys, datagram, kProbeRequestSize);
        if (!plain || (*plain)[0] != kEchoRequest || (*plain)[1] != kProbeVersion) return;
        // The tag fills the end of the plain request and covers every byte before it.
        constexpr std::size_t tagAt = kProbeRequestSize - kProbeTagSize;
        const ProbeTag tag = probeTag(keys, std::span(plain->data(), tagAt));
        if (!std::equal(tag.begin(), tag.end(), plain->begin() + tagAt)) return;
        // Counted before the limit and drop checks, so requests deliberately left unanswered are
        // included.
        ++validRequests_;

        // Bounds the map's memory. Clearing must come before the reference below is taken, or it
        // would dangle; a probe under way then starts its count again from 0.
        if (listener.repliesPerNonce.size() > 4096) listener.repliesPerNonce.clear();
        long& replies = listener.repliesPerNonce[nonceKey(*plain)];
        if (behaviour.answerLimit >= 0 && replies >= behaviour.answerLimit) return;
        // A dropped request returns before the count rises, so it uses up none of answerLimit. The
        // draw is below 1, so a share of 1 drops everything.
        if (behaviour.dropShare > 0 && uniform(random) < behaviour.dropShare) return;
        // Compares the count before this reply: with tamperAfter 2, counts 0 and 1 go out intact
        // and the third reply is the first altered.
        const bool tamper =
            behaviour.tamper != ReplyTamper::kNone && replies >= behaviour.tamperAfter;
        ++replies;

        std::vector<std::uint8_t>& reply = *plain;
        reply[0] = kEchoReply;
        if (tamper) {
            switch (behaviour.tamper) {
                case ReplyTamper::kForeignNonce:
                    reply[2] ^= 0xFF;
                    break;
                case ReplyTamper::kSequencePlus64: {
                    // The sequence number is big-endian in bytes 10 and 11: bytes 0 and 5 make 5,
                    // which becomes 69 and is stored as 0 and 69.
                    const int sequence = (reply[10] << 8 | reply[11]) + 64;
                    reply[10] = static_cast<std::uint8_t>(sequence >> 8);
                    reply[11] = static_cast<std::uint8_t>(sequence & 0xFF);
                    break;
                }
                case ReplyTamper::kRepeatSequenceZero:
                    reply[10] = reply[11] = 0;
                    break;
                case ReplyTamper::kCorruptTag:
                case ReplyTamper::kNone:
                    break;
            }
        }
        // Computed after the changes above, so an altered nonce or sequence still carries a
        // matching tag; only kCorruptTag breaks the tag itself, and so has to follow this line.
        ProbeTag replyTag = probeTag(keys, std::span(reply.data(), tagAt));
        if (tamper && behaviour.tamper == ReplyTamper::kCorruptTag) replyTag[0] ^= 0xFF;
        std::copy(replyTag.begin(), replyTag.end(), reply.begin() + tagAt);
        auto wire = probeToWire(keys, reply);
        if (!wire) return;
        PendingReply out{
            Steady::now() + std::chrono::duration_cast<Steady::duration>(behaviour.delay),
            listener.fd, from, std::move(*wire)};
        if (behaviour.delay <= Duration::zero()) {
            send(out);
        } else {
            pending.push(std::move(out));
        }
    };

    std::array<std::uint8_t, kMaxUdpPayload> buffer{};
    for (;;) {
        timespec timeout{};
        timespec* timeoutPointer = nullptr;
        // With nothing pending the null pointer lets ppoll wait indefinitely. Otherwise it wakes
        // for the earliest reply, and an overdue one gives a zero timeout. 1.5 s left is
        // 1500000000 ns, split into 1 s and 500000000 ns.
        if (!pending.empty()) {
            const auto left = std::max(Steady::duration::zero(), pending.top().due - Steady::now());
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanos / 1000000000);
            timeout.tv_nsec = static_cast<long>(nanos % 1000000000);
            timeoutPointer = &timeout;
        }
        if (::ppoll(polled.data(), polled.size(), timeoutPointer, nullptr) < 0 && errno != EINTR) {
            return;
        }
        if (polled[0].revents & POLLIN) return;
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            if (!(polled[i + 1].revents & POLLIN)) continue;
            // Drains the socket before moving on; being non-blocking, it ends the loop with an
            // error once it is empty.
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t received =
                    ::recvfrom(listeners_[i]->fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (received < 0) break;
                handle(*listeners_[i], std::span(buffer.data(), static_cast<std::size_t>(received)),
                       from);
            }
        }
        const auto now = Steady::now();
        while (!pending.empty() && pending.top().due <= now) {
            send(pending.top());
            pending.pop();
        }
    }
}

}  // namespace kova
