// Reads a router's device description the way routers are known to write it: by
// plain string search, not as XML, so that the sloppy descriptions found in the
// field still resolve. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::upnp {

struct WanService {
    std::string serviceType;  // e.g. urn:schemas-upnp-org:service:WANIPConnection:1
    std::string controlPath;  // as the description gives it, trimmed
};

// WANIPConnection when the description offers it, else WANPPPConnection; none when
// neither is found with a service type and a control URL after it.
[[nodiscard]] std::optional<WanService> findWanService(std::string_view description);

// The control URL for `controlPath` found in a description fetched from a location
// with this scheme, host and port (port empty when the location had none).
[[nodiscard]] std::string controlUrlFor(std::string_view scheme, std::string_view host,
                                        std::string_view port, std::string_view controlPath);

// Trims the ASCII white space and line ends at both ends.
[[nodiscard]] std::string_view trimWhitespace(std::string_view text);

}  // namespace kova::upnp
