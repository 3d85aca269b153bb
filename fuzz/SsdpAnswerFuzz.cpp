// An SSDP answer from anyone on the home network: its location lines read and each
// checked as a router URL for the sender that delivered it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "personal_server/upnp/RouterAddress.h"
#include "personal_server/upnp/SsdpSearch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    for (const auto& location : kova::upnp::locationsInAnswer(answer)) {
        KOVA_FUZZ_CHECK(!location.empty());
        KOVA_FUZZ_CHECK(location.front() != ' ' && location.front() != '\t');
        KOVA_FUZZ_CHECK(location.back() != ' ' && location.back() != '\t');
        KOVA_FUZZ_CHECK(location.find("\r\n") == std::string::npos);
        KOVA_FUZZ_CHECK(answer.find(location) != std::string_view::npos);
        if (kova::upnp::checkLocation(location, "192.168.1.1") ==
            kova::upnp::UrlVerdict::Accepted) {
            const auto parts = kova::upnp::parseRouterUrl(location);
            KOVA_FUZZ_CHECK(parts && parts->host == "192.168.1.1");
        }
    }
    return 0;
}
