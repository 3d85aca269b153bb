// A datagram arriving on a probe's socket, from anyone: undone from the wire and
// checked as a reply, under keys with and without substitution and filler.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/ProbeCodec.h"
#include "fuzz/FuzzCheck.h"

namespace {

struct Keyring {
    kova::ProbeKeys plain = kova::probeKeys(0, 0, 1000, kova::kBuildProbeConstants);
    kova::ProbeKeys substituted = kova::probeKeys(77, 400, 1000, kova::kBuildProbeConstants);
    kova::ProbeNonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
};

const Keyring& keyring() {
    static const Keyring keys;
    return keys;
}

void check(const kova::ProbeKeys& keys, std::span<const std::uint8_t> datagram,
           const kova::ProbeNonce& nonce) {
    const auto plain = kova::probeFromWire(keys, datagram, kova::kProbeReplyMinSize);
    if (!plain) return;
    KOVA_FUZZ_CHECK(plain->size() >= kova::kProbeReplyMinSize);
    if (auto sequence = kova::acceptProbeReply(keys, *plain, nonce)) {
        KOVA_FUZZ_CHECK(*sequence < kova::kProbeBurst);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& keys = keyring();
    const std::span<const std::uint8_t> datagram(data, size);
    check(keys.plain, datagram, keys.nonce);
    check(keys.substituted, datagram, keys.nonce);
    return 0;
}
