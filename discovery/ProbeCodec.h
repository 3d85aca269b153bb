// The echo probe's datagrams: key schedule, request layout, substitution and filler,
// and reply validation. Shared by the client's probe and the test responder.
// Pure functions; safe from any thread.
#pragma once

#include <openssl/types.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "discovery/Kven.h"
#include "kova/BuildSettings.h"

namespace kova {

// Values servers and clients must agree on.
struct ProbeConstants {
    std::string_view label;       // 13 ASCII bytes, the echo key's message
    std::uint32_t ballastAddend;  // offsets the filler hash from the table hash
    std::uint32_t epochSeconds;   // how long one key schedule lasts
};
inline constexpr ProbeConstants kBuildProbeConstants{build::kProbeLabel, build::kProbeBallastAddend,
                                                     build::kProbeEpochSeconds};

inline constexpr std::size_t kProbeRequestSize = 1046;
inline constexpr std::size_t kProbeZeroSize = 1024;
inline constexpr std::size_t kProbeTagSize = 8;
inline constexpr std::size_t kProbeReplyMinSize = 31;
inline constexpr std::size_t kProbeBurst = 64;
inline constexpr std::size_t kProbeReceiveBufferSize = 2048;
inline constexpr std::uint8_t kEchoRequest = 0xF1;
inline constexpr std::uint8_t kEchoReply = 0xF2;
inline constexpr std::uint8_t kProbeVersion = 0x01;
// Largest UDP payload over IPv4; a datagram with more filler cannot be sent.
inline constexpr std::size_t kMaxUdpPayload = 65507;

using ProbeNonce = std::array<std::uint8_t, 8>;
using ProbeTag = std::array<std::uint8_t, kProbeTagSize>;

// Thomas Wang's 32-bit multiplicative hash (hash32shiftmult).
[[nodiscard]] std::uint32_t hash32shiftmult(std::uint32_t a);

// Whole epochs since the Unix epoch at `now`.
[[nodiscard]] std::uint64_t probeEpoch(SystemTime now, const ProbeConstants& constants);

struct ProbeHmac;

// Everything derived from the secret, the ballast bound and the epoch; computed once per
// probe (or per received request on the server side).
struct ProbeKeys {
    bool substitutes = false;  // secret != 0
    KvenTable table{};         // plain byte b goes out as table[b]
    KvenTable inverse{};
    std::uint32_t fillerLength = 0;  // zero bytes after every datagram, never substituted
    std::array<std::uint8_t, 32> echoKey{};
    // HMAC-SHA256 already keyed with echoKey; each tag works on a copy of its state, so
    // one ProbeKeys may be used from several threads.
    std::shared_ptr<const ProbeHmac> mac;
};
[[nodiscard]] ProbeKeys probeKeys(std::int32_t secret, std::int32_t ballastBound,
                                  std::uint64_t epoch, const ProbeConstants& constants);

// First 8 bytes of HMAC-SHA256 under the echo key.
[[nodiscard]] ProbeTag probeTag(const ProbeKeys& keys, std::span<const std::uint8_t> message);

// The plain request for one sequence number (1046 bytes, tag included).
[[nodiscard]] std::array<std::uint8_t, kProbeRequestSize> probeRequest(const ProbeKeys& keys,
                                                                       const ProbeNonce& nonce,
                                                                       std::uint16_t sequence);

// Substituted plain bytes followed by the filler; none when the result would not fit in
// one UDP datagram.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> probeToWire(
    const ProbeKeys& keys, std::span<const std::uint8_t> plain);

// The plain bytes of a received datagram: filler removed, substitution undone. None when
// fewer than minSize bytes remain.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> probeFromWire(
    const ProbeKeys& keys, std::span<const std::uint8_t> datagram, std::size_t minSize);

// The sequence number of a valid echo reply to `nonce`: reply type, tag over everything
// before it, nonce and a sequence number below 64. Repeats are the caller's business.
[[nodiscard]] std::optional<std::uint16_t> acceptProbeReply(const ProbeKeys& keys,
                                                            std::span<const std::uint8_t> plain,
                                                            const ProbeNonce& nonce);

}  // namespace kova
