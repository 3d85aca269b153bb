// A device description from a router (or from whatever answered as one): the WAN
// service found by string search, and the control URL built from it kept to the
// description's host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "personal_server/upnp/DeviceDescription.h"
#include "personal_server/upnp/RouterAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto service = kova::upnp::findWanService(text);
    if (!service) return 0;
    KOVA_FUZZ_CHECK(kova::upnp::trimWhitespace(service->serviceType) == service->serviceType);
    KOVA_FUZZ_CHECK(kova::upnp::trimWhitespace(service->controlPath) == service->controlPath);
    KOVA_FUZZ_CHECK(text.find(service->controlPath) != std::string_view::npos);
    const auto control =
        kova::upnp::controlUrlFor("http", "192.168.1.1", "5000", service->controlPath);
    if (service->controlPath.starts_with("http")) {
        KOVA_FUZZ_CHECK(control == service->controlPath);
    } else {
        // A relative path never moves the request to another host.
        KOVA_FUZZ_CHECK(control.starts_with("http://192.168.1.1:5000/"));
        if (const auto parts = kova::upnp::parseRouterUrl(control)) {
            KOVA_FUZZ_CHECK(parts->host == "192.168.1.1" && parts->port == "5000");
        }
    }
    return 0;
}
