/*
 * Derives the keys for one server and epoch, and converts probe datagrams to and from their wire
 * form. probeEpoch feeds probeKeys, whose result every later step takes. A request is built and
 * tagged in plain form by probeRequest, then probeToWire substitutes its bytes and appends filler.
 * A reply goes the other way: probeFromWire strips and unscrambles it before acceptProbeReply
 * checks nonce, sequence and tag. Both ends must agree on secret, ballast bound, epoch and
 * constants, or the reply is rejected.
 */
#include "discovery/ProbeCodec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace kova {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Fetched once: an implicit fetch on every digest costs more than hashing a request.
const EVP_MD* sha256() {
    // Initialised once even with several threads calling, and kept for the life of the process. A
    // failed fetch leaves null, which padState checks.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

MdCtx newCtx() {
    return MdCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
}

// SHA-256 of one 64-byte block of key ^ pad, left open for the message.
MdCtx padState(std::span<const std::uint8_t> key, std::uint8_t pad) {
    // Shorter keys are padded with zeros to the block size, as HMAC requires. The copy has no
    // bound of its own: keyed() has already refused keys over 64 bytes.
    std::array<std::uint8_t, 64> block{};
    std::copy(key.begin(), key.end(), block.begin());
    for (auto& b : block) b ^= pad;
    MdCtx ctx = newCtx();
    if (!ctx || !sha256() || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1)
        return MdCtx(nullptr, EVP_MD_CTX_free);
    return ctx;
}

// HMAC-SHA256 from the two keyed states, on a scratch context of the calling thread.
bool finishHmac(const EVP_MD_CTX* inner, const EVP_MD_CTX* outer,
                std::span<const std::uint8_t> message, std::array<std::uint8_t, 32>& mac) {
    // One context per thread lets several threads tag with the same keys, whose two states are
    // only read. Each copy replaces whatever an earlier call left behind.
    thread_local MdCtx work = newCtx();
    unsigned int length = 0;
    std::array<std::uint8_t, 32> innerHash{};
    // Any failing step ends the chain with false, and mac must then not be used; the callers
    // recompute it with the one-shot HMAC.
    return work && EVP_MD_CTX_copy_ex(work.get(), inner) == 1 &&
           EVP_DigestUpdate(work.get(), message.data(), message.size()) == 1 &&
           EVP_DigestFinal_ex(work.get(), innerHash.data(), &length) == 1 &&
           EVP_MD_CTX_copy_ex(work.get(), outer) == 1 &&
           EVP_DigestUpdate(work.get(), innerHash.data(), innerHash.size()) == 1 &&
           EVP_DigestFinal_ex(work.get(), mac.data(), &length) == 1;
}

}  // namespace

// The HMAC key's two pad blocks already hashed: a tag then costs the message and one
// more block, with no allocation of MAC contexts per datagram.
struct ProbeHmac {
    MdCtx inner{nullptr, EVP_MD_CTX_free};
    MdCtx outer{nullptr, EVP_MD_CTX_free};

    // Keys up to one block long (the echo key has 32 bytes, a decimal secret at most 11).
    static std::shared_ptr<const ProbeHmac> keyed(std::span<const std::uint8_t> key) {
        // HMAC hashes a longer key down first, which is not done here, so such a key gets null and
        // the caller's fallback.
        if (key.size() > 64) return nullptr;
        auto hmac = std::make_shared<ProbeHmac>();
        hmac->inner = padState(key, 0x36);
        hmac->outer = padState(key, 0x5C);
        if (!hmac->inner || !hmac->outer) return nullptr;
        return hmac;
    }

    bool tag(std::span<const std::uint8_t> message, std::array<std::uint8_t, 32>& mac) const {
        return finishHmac(inner.get(), outer.get(), message, mac);
    }
};

// Arithmetic wraps modulo 2^32 and each step is reversible, so different inputs give different
// results. Input 0 does not stay 0: it goes through 61, 549 and 519 to end as 0xC0A9496A.
std::uint32_t hash32shiftmult(std::uint32_t a) {
    a = (a ^ 61) ^ (a >> 16);
    a = a * 9;
    a = a ^ (a >> 4);
    a = a * 0x27D4EB2Du;
    a = a ^ (a >> 15);
    return a;
}

std::uint64_t probeEpoch(SystemTime now, const ProbeConstants& constants) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock at or before 1970 or a zero epoch length gives epoch 0, avoiding a negative
    // conversion and a division by zero. With 600-second epochs, second 1500 falls in epoch 2.
    if (seconds <= 0 || constants.epochSeconds == 0) return 0;
    return static_cast<std::uint64_t>(seconds) / constants.epochSeconds;
}

ProbeKeys probeKeys(std::int32_t secret, std::int32_t ballastBound, std::uint64_t epoch,
                    const ProbeConstants& constants) {
    ProbeKeys keys;
    // Only the low 32 bits of the product count, and a negative secret enters as its two's
    // complement: secret -1 in epoch 3 gives 0xFFFFFFFD.
    const std::uint32_t m = static_cast<std::uint32_t>(epoch) * static_cast<std::uint32_t>(secret);
    if (secret != 0) {
        keys.substitutes = true;
        keys.table = kvenTable(hash32shiftmult(m));
        keys.inverse = kvenInverse(keys.table);
        if (ballastBound >= 1) {
            // The extra 1 makes the bound itself reachable: a bound of 100 gives lengths 0 to 100.
            // Adding it as unsigned keeps the largest bound from overflowing.
            keys.fillerLength = hash32shiftmult(m + constants.ballastAddend) %
                                (static_cast<std::uint32_t>(ballastBound) + 1u);
        }
    }
    // The MAC key is the secret's decimal text, sign included, not its four bytes. It is derived
    // for secret 0 as well, when no substitution table is built.
    const std::string keyText = std::to_string(secret);
    const auto byText = ProbeHmac::keyed(
        std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size()));
    const std::span label(reinterpret_cast<const std::uint8_t*>(constants.label.data()),
                          constants.label.size());
    if (!byText || !byText->tag(label, keys.echoKey)) {
        unsigned int length = 0;
        HMAC(EVP_sha256(), keyText.data(), static_cast<int>(keyText.size()), label.data(),
             label.size(), keys.echoKey.data(), &length);
    }
    // May be null; probeTag then works from echoKey directly, with the same result.
    keys.mac = ProbeHmac::keyed(keys.echoKey);
    return keys;
}

ProbeTag probeTag(const ProbeKeys& keys, std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 32> mac{};
    if (!keys.mac || !keys.mac->tag(message, mac)) {
        unsigned int length = 0;
        HMAC(EVP_sha256(), keys.echoKey.data(), static_cast<int>(keys.echoKey.size()),
             message.data(), message.size(), mac.data(), &length);
    }
    ProbeTag tag;
    // The tag is the leading part of the 32-byte MAC.
    std::copy_n(mac.begin(), tag.size(), tag.begin());
    return tag;
}

std::array<std::uint8_t, kProbeRequestSize> probeRequest(const ProbeKeys& keys,
                                                         const ProbeNonce& nonce,
                                                         std::uint16_t sequence) {
    std::array<std::uint8_t, kProbeRequestSize> request{};
    request[0] = kEchoRequest;
    request[1] = kProbeVersion;
    std::copy(nonce.begin(), nonce.end(), request.begin() + 2);
    // Numbers go high byte first, so sequence 3 is stored as 0, 3; acceptProbeReply reads them
    // back in that order.
    request[10] = static_cast<std::uint8_t>(sequence >> 8);
    request[11] = static_cast<std::uint8_t>(sequence & 0xFF);
    request[12] = static_cast<std::uint8_t>(kProbeBurst >> 8);
    request[13] = static_cast<std::uint8_t>(kProbeBurst & 0xFF);
    constexpr std::size_t tagAt = kProbeRequestSize - kProbeTagSize;
    // Computed last, since the tag covers every byte before it.
    const ProbeTag tag = probeTag(keys, std::span(request.data(), tagAt));
    std::copy(tag.begin(), tag.end(), request.begin() + tagAt);
    return request;
}

std::optional<std::vector<std::uint8_t>> probeToWire(const ProbeKeys& keys,
                                                     std::span<const std::uint8_t> plain) {
    // Filler lengths come from a hash modulo the record's bound and may be far beyond what a
    // datagram holds; such a datagram could never be sent, so do not allocate it.
    if (keys.fillerLength > kMaxUdpPayload || plain.size() + keys.fillerLength > kMaxUdpPayload) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> wire(plain.size() + keys.fillerLength, 0);
    if (keys.substitutes) {
        // Only the plain bytes are substituted; the filler behind them stays zero.
        std::transform(plain.begin(), plain.end(), wire.begin(),
                       [&](std::uint8_t b) { return keys.table[b]; });
    } else {
        std::copy(plain.begin(), plain.end(), wire.begin());
    }
    return wire;
}

std::optional<std::vector<std::uint8_t>> probeFromWire(const ProbeKeys& keys,
                                                       std::span<const std::uint8_t> datagram,
                                                       std::size_t minSize) {
    // Checked before subtracting, as the unsigned difference would wrap. With 20 filler bytes, a
    // 60-byte datagram leaves 40; the filler's content is not examined.
    if (datagram.size() < keys.fillerLength) return std::nullopt;
    const std::size_t length = datagram.size() - keys.fillerLength;
    if (length < minSize) return std::nullopt;
    std::vector<std::uint8_t> plain(datagram.begin(), datagram.begin() + length);
    if (keys.substitutes) {
        for (auto& b : plain) b = keys.inverse[b];
    }
    return plain;
}

std::optional<std::uint16_t> acceptProbeReply(const ProbeKeys& keys,
                                              std::span<const std::uint8_t> plain,
                                              const ProbeNonce& nonce) {
    // The size check comes first because the fixed offsets below and the tag position rely on it.
    if (plain.size() < kProbeReplyMinSize || plain[0] != kEchoReply) return std::nullopt;
    if (!std::equal(nonce.begin(), nonce.end(), plain.begin() + 2)) return std::nullopt;
    const auto sequence = static_cast<std::uint16_t>(plain[10] << 8 | plain[11]);
    // An accepted sequence is therefore always in 0 to kProbeBurst - 1.
    if (sequence >= kProbeBurst) return std::nullopt;
    // The tag is taken from the end, so a reply may be longer than the minimum and its extra bytes
    // are still covered.
    const std::size_t tagAt = plain.size() - kProbeTagSize;
    const ProbeTag tag = probeTag(keys, plain.first(tagAt));
    // Compares in a time that does not depend on where the bytes differ.
    if (CRYPTO_memcmp(tag.data(), plain.data() + tagAt, tag.size()) != 0) return std::nullopt;
    return sequence;
}

}  // namespace kova
