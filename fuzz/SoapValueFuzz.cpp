// A SOAP answer from the router: one value read by element name. The first byte
// picks how many of the following bytes form the name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "personal_server/upnp/DeviceDescription.h"
#include "personal_server/upnp/SoapText.h"
#include "personal_server/upnp/SsdpSearch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t nameLength = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::string_view name(reinterpret_cast<const char*>(data + 1), nameLength);
    const std::string_view answer(reinterpret_cast<const char*>(data + 1 + nameLength),
                                  size - 1 - nameLength);
    const auto value = kova::upnp::valueIn(name, answer);
    if (!value) return 0;
    KOVA_FUZZ_CHECK(!value->empty());
    KOVA_FUZZ_CHECK(kova::upnp::trimWhitespace(*value) == *value);
    KOVA_FUZZ_CHECK(kova::upnp::isValidUtf8(*value));
    const auto open = answer.find("<" + std::string(name) + ">");
    KOVA_FUZZ_CHECK(open != std::string_view::npos);
    KOVA_FUZZ_CHECK(answer.find(*value, open) != std::string_view::npos);
    return 0;
}
