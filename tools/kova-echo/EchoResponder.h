// The server side of the echo probe, for tests, benchmarks and local trials: answers
// valid probe requests on one or more UDP ports, optionally misbehaving (dropping,
// answering only some, tampering with or delaying replies).
//
// Binds loopback addresses only unless allowNonLoopback is set. One background thread
// serves every port; stop() (or the destructor) ends it. Counters may be read from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/Error.h"
#include "discovery/ProbeCodec.h"

namespace kova {

struct EchoPort {
    std::uint16_t port = 0;  // 0: any free port
    std::int32_t secret = 0;
    std::int32_t ballast = 0;
};

enum class ReplyTamper {
    kNone,
    kCorruptTag,          // a tag that does not match
    kForeignNonce,        // a nonce the probe did not send
    kSequencePlus64,      // a sequence number beyond the burst
    kRepeatSequenceZero,  // every reply claims sequence number 0
};

struct EchoBehaviour {
    double dropShare = 0;   // share of valid requests left unanswered, at random
    long answerLimit = -1;  // replies per probe (per nonce); -1 for all
    ReplyTamper tamper = ReplyTamper::kNone;
    long tamperAfter = 0;  // replies per probe sent intact before tampering starts
    Duration delay{};      // each reply leaves this long after its request arrived
};

struct EchoResponderOptions {
    std::string bindAddress = "127.0.0.1";
    bool allowNonLoopback = false;
    std::vector<EchoPort> ports;
    EchoBehaviour behaviour;
    ProbeConstants constants = kBuildProbeConstants;
    std::uint32_t randomSeed = 1;
};

class EchoResponder {
  public:
    // Binds every port and starts serving. The clock (wall time, for the key schedule's
    // epoch) must outlive the responder.
    [[nodiscard]] static Result<std::unique_ptr<EchoResponder>> start(EchoResponderOptions options,
                                                                      const Clock& wallClock);
    ~EchoResponder();
    EchoResponder(const EchoResponder&) = delete;
    EchoResponder& operator=(const EchoResponder&) = delete;

    void stop();
    // The bound port numbers, in the order of options.ports.
    [[nodiscard]] const std::vector<std::uint16_t>& ports() const { return boundPorts_; }
    [[nodiscard]] std::size_t validRequests() const { return validRequests_.load(); }
    [[nodiscard]] std::size_t repliesSent() const { return repliesSent_.load(); }

  private:
    struct Listener;
    EchoResponder(EchoResponderOptions options, const Clock& wallClock);
    void serve();

    EchoResponderOptions options_;
    const Clock& wallClock_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::uint16_t> boundPorts_;
    int wakeFd_ = -1;
    std::atomic<std::size_t> validRequests_{0};
    std::atomic<std::size_t> repliesSent_{0};
    std::thread thread_;
};

}  // namespace kova
