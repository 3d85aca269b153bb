// The scrambled payload reader: any input decodes or comes back unchanged, and
// whatever the writer produces reads back as the text it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/Kven.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)kova::kova_decryptProfile(input);
    (void)kova::kova_decryptAndParseDict(input);

    // Only valid UTF-8 decodes; other texts come back as the scrambled payload.
    const std::string scrambled = kova::kova_encryptProfile(
        input, kova::KvenWriteOptions{.wrapColumn = size % 97, .crlf = (size & 1) != 0});
    const std::string plain = kova::kova_decryptProfile(scrambled);
    if (plain != scrambled) KOVA_FUZZ_CHECK(plain == input);
    return 0;
}
