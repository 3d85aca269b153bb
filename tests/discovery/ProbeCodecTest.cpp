/*
 * Pins the probe protocol: key derivation, the datagrams on the wire and the checks on a reply.
 * Secret, ballast bound and epoch give a ProbeKeys; probeRequest builds the plain message,
 * probeToWire scrambles it and adds the filler, probeFromWire reverses that, and acceptProbeReply
 * checks the message and gives its sequence number. Both ends must derive the keys from the same
 * epoch, or neither the substitution nor the filler length matches. Fixed vectors guard the wire
 * format, so a change that alters both directions alike still fails.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "discovery/ProbeCodec.h"
#include "tests/discovery/ProbeTestSupport.h"

using kova::test::kTestProbeConstants;

namespace {

// Covers the whole datagram, filler included, where the 16 leading bytes compared beside it just
// make a mismatch easier to place.
std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const auto b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

// Eight different bytes, so a nonce written in the wrong order or place changes the datagram. They
// stand readable in bytes 2 to 9 of the row without a secret.
const kova::ProbeNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

// A reply as a server makes it: the request turned into a reply, tag recomputed.
std::vector<std::uint8_t> replyTo(const kova::ProbeKeys& keys, std::uint16_t sequence) {
    auto request = kova::probeRequest(keys, kNonce, sequence);
    std::vector<std::uint8_t> reply(request.begin(), request.end());
    // The type has to change before the tag is computed, because the tag covers everything ahead
    // of the last eight bytes, this byte included.
    reply[0] = kova::kEchoReply;
    const auto tag = kova::probeTag(keys, std::span(reply.data(), reply.size() - 8));
    std::copy(tag.begin(), tag.end(), reply.end() - 8);
    return reply;
}

}  // namespace

TEST(ProbeCodec, Hash32ShiftMultMatchesKnownValues) {
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {0, 0xc0a9496a},          {1, 0x27922c9d},          {61, 0},
        {0xdeadbeef, 0x572e7c2d}, {0xffffffff, 0x70f499d3}, {123456789, 0xb14e17d1}};
    for (const auto& [in, out] : rows) {
        SCOPED_TRACE(in);
        EXPECT_EQ(kova::hash32shiftmult(in), out);
    }
}

TEST(ProbeCodec, EpochIsWholeEpochLengthsOfUnixTime) {
    using kova::test::unixSeconds;
    // The test constants use 30-second epochs: 30000 / 30 is 1000, 30029 still rounds down to
    // 1000, and 30030 starts 1001.
    EXPECT_EQ(kova::probeEpoch(unixSeconds(30000), kTestProbeConstants), 1000u);
    EXPECT_EQ(kova::probeEpoch(unixSeconds(30029), kTestProbeConstants), 1000u);
    EXPECT_EQ(kova::probeEpoch(unixSeconds(30030), kTestProbeConstants), 1001u);
}

// Request datagrams on the wire, computed independently of this code: substitution
// table seeded from W(e * S), filler length W(e * S + addend) mod (B + 1), echo key from
// the decimal secret ("0" for no secret, "-5" for a negative one).
TEST(ProbeCodec, RequestsOnTheWireMatchKnownDatagrams) {
    struct Row {
        const char* name;
        std::int32_t secret;
        std::int32_t ballast;
        std::uint64_t epoch;
        std::uint32_t filler;
        const char* head;  // first 16 bytes
        const char* sha256;
    };
    // The filler lies between 0 and the ballast, here 158 of at most 300. Without a secret the
    // ballast is ignored and the bytes go out plain. In the last row -1 * 58000000 is 4236967296
    // modulo 2^32, the value that has to be hashed.
    const Row rows[] = {
        {"secret and ballast", 77, 300, 1000, 158, "53bf08987a69a7b5777f6fc3ae01d336",
         "3ed2de14d05edc19c39c8c7f12cfddbfdfb74cae32748df076037691c0bb8a85"},
        {"negative secret, no ballast", -5, 0, 1000, 0, "ed6c7d5335348b09ab5f67d8efcadb7b",
         "e2d30194bc2656a3c59687fa87ab1df051293b72e2b4d23367df3729451a62f7"},
        {"no secret: plain and no filler", 0, 300, 1000, 0, "f1010102030405060708000500400000",
         "e0c173e4b2bc12e037d82fecef1bc50c11f26fa6d327a0b0fba29ae483d4b8d1"},
        {"product wraps at 32 bits", -1, 1000, 58000000, 209, "58d9d9a7b23f05c2ff1ad505d5e6d5d5",
         "c4be7443f38a5212169e63f937fc4f753ecf109294cf9bdc7834903236c9eabb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto keys = kova::probeKeys(row.secret, row.ballast, row.epoch, kTestProbeConstants);
        EXPECT_EQ(keys.fillerLength, row.filler);
        const auto wire = kova::probeToWire(keys, kova::probeRequest(keys, kNonce, 5));
        ASSERT_TRUE(wire);
        // The request itself takes 1046 bytes, and the filler is all that makes the size vary.
        ASSERT_EQ(wire->size(), 1046u + row.filler);
        std::string head;
        for (std::size_t i = 0; i < 16; ++i) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", (*wire)[i]);
            head += buf;
        }
        EXPECT_EQ(head, row.head);
        EXPECT_EQ(sha256Hex(*wire), row.sha256);
    }
}

TEST(ProbeCodec, FillerThatCannotFitInADatagramIsNotBuilt) {
    // Find an epoch whose filler exceeds a datagram for the largest bound.
    for (std::uint64_t epoch = 1;; ++epoch) {
        // With this bound the filler can take 2^31 different lengths, while a UDP datagram holds
        // fewer than 65536 bytes, so nearly any epoch ends the loop.
        const auto keys = kova::probeKeys(77, INT32_MAX, epoch, kTestProbeConstants);
        if (keys.fillerLength <= kova::kMaxUdpPayload) continue;
        EXPECT_FALSE(kova::probeToWire(keys, kova::probeRequest(keys, kNonce, 0)));
        break;
    }
}

TEST(ProbeCodec, RepliesAreAcceptedOnlyWhenEveryCheckedFieldIsRight) {
    const auto keys = kova::probeKeys(77, 300, 1000, kTestProbeConstants);
    struct Row {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::optional<std::uint16_t> accepted;
    };
    // Signs a changed reply again, so that a refusal comes from the changed field and not from a
    // stale tag. The tag position follows the current size: in a reply cut to 31 bytes it fills
    // bytes 23 to 30.
    const auto retag = [&](std::vector<std::uint8_t>& r) {
        const auto tag = kova::probeTag(keys, std::span(r.data(), r.size() - 8));
        std::copy(tag.begin(), tag.end(), r.end() - 8);
    };
    const Row rows[] = {
        {"intact", [](auto&) {}, 9},
        {"short reply with its own tag",
         [&](auto& r) {
             r.resize(31);
             retag(r);
         },
         9},
        {"request type",
         [&](auto& r) {
             r[0] = kova::kEchoRequest;
             retag(r);
         },
         std::nullopt},
        {"wrong tag", [](auto& r) { r.back() ^= 1; }, std::nullopt},
        {"foreign nonce",
         [&](auto& r) {
             // The nonce fills bytes 2 to 9, so this changes its last byte.
             r[9] ^= 1;
             retag(r);
         },
         std::nullopt},
        {"sequence 64",
         [&](auto& r) {
             r[11] = 64;
             retag(r);
         },
         std::nullopt},
        {"sequence beyond one byte",
         [&](auto& r) {
             // Bytes 10 and 11 hold the sequence, high byte first: 9 becomes 0x0109, or 265. A
             // check of the low byte alone would accept it as 9.
             r[10] = 1;
             retag(r);
         },
         std::nullopt},
        {"other bytes are not examined",
         [&](auto& r) {
             // The type version of these bytes is not compared, but the tag still covers them, so
             // it has to be computed again.
             r[1] = 9;
             r[12] = 7;
             retag(r);
         },
         9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto plain = replyTo(keys, 9);
        row.change(plain);
        const auto wire = kova::probeToWire(keys, plain);
        ASSERT_TRUE(wire);
        const auto back = kova::probeFromWire(keys, *wire, kova::kProbeReplyMinSize);
        ASSERT_TRUE(back);
        // The filler must be gone exactly, also for the 31-byte reply; a leftover byte would shift
        // the tag, which is found from the end.
        EXPECT_EQ(*back, plain);
        EXPECT_EQ(kova::acceptProbeReply(keys, *back, kNonce), row.accepted);
    }
}

TEST(ProbeCodec, DatagramsTooShortOnceTheFillerIsRemovedAreDropped) {
    const auto keys = kova::probeKeys(77, 300, 1000, kTestProbeConstants);
    ASSERT_EQ(keys.fillerLength, 158u);
    // 100 is less than the filler itself, so an unsigned subtraction without a check would wrap to
    // a huge size. The others leave 30 and 31 bytes, either side of the minimum. Their zero
    // content does not matter, because probeFromWire does not verify the tag.
    const std::vector<std::uint8_t> shorterThanFiller(100), justTooShort(158 + 30),
        longEnough(158 + 31);
    EXPECT_FALSE(kova::probeFromWire(keys, shorterThanFiller, kova::kProbeReplyMinSize));
    EXPECT_FALSE(kova::probeFromWire(keys, justTooShort, kova::kProbeReplyMinSize));
    EXPECT_EQ(kova::probeFromWire(keys, longEnough, kova::kProbeReplyMinSize)->size(), 31u);
}
