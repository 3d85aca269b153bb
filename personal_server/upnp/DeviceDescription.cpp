/*
 * Finds the WAN connection service in a description text and forms the URL that controls it.
 * findWanService tries the service names in order of preference; for each, findService works
 * outward from the name to the serviceType tags around it, then forward to the control URL.
 * controlUrlFor turns the path found there into a full URL, using the parts of the address the
 * description came from.
 */
#include "personal_server/upnp/DeviceDescription.h"

namespace kova::upnp {

std::string_view trimWhitespace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

namespace {

std::optional<WanService> findService(std::string_view text, std::string_view name) {
    constexpr std::string_view kTypeOpen = "<serviceType>";
    constexpr std::string_view kTypeClose = "</serviceType>";
    constexpr std::string_view kControlOpen = "<controlURL>";
    constexpr std::string_view kControlClose = "</controlURL>";

    // Only the first occurrence of the name is examined; if the tags around it do not fit, this
    // name yields nothing and findWanService moves on to the next.
    const auto at = text.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    // The opening tag must lie wholly before the name.
    const auto typeOpen = at >= kTypeOpen.size() ? text.rfind(kTypeOpen, at - kTypeOpen.size())
                                                 : std::string_view::npos;
    const auto typeClose = text.find(kTypeClose, at);
    if (typeOpen == std::string_view::npos || typeClose == std::string_view::npos) {
        return std::nullopt;
    }
    const auto typeStart = typeOpen + kTypeOpen.size();
    // Both searches start at the end of the service type, so control URL tags that stand before it
    // are ignored.
    const auto controlOpen = text.find(kControlOpen, typeClose);
    const auto controlClose = text.find(kControlClose, typeClose);
    if (controlOpen == std::string_view::npos || controlClose == std::string_view::npos) {
        return std::nullopt;
    }
    const auto controlStart = controlOpen + kControlOpen.size();
    // A closing tag ahead of the opening one leaves no text between them.
    if (controlClose < controlStart) return std::nullopt;
    WanService found;
    found.serviceType = std::string(trimWhitespace(text.substr(typeStart, typeClose - typeStart)));
    found.controlPath =
        std::string(trimWhitespace(text.substr(controlStart, controlClose - controlStart)));
    return found;
}

}  // namespace

std::optional<WanService> findWanService(std::string_view description) {
    for (const std::string_view name : {"WANIPConnection", "WANPPPConnection"}) {
        if (auto found = findService(description, name)) return found;
    }
    return std::nullopt;
}

std::string controlUrlFor(std::string_view scheme, std::string_view host, std::string_view port,
                          std::string_view controlPath) {
    // A path that begins with http is taken as a complete URL, and the scheme, host and port are
    // ignored.
    if (controlPath.starts_with("http")) return std::string(controlPath);
    std::string url;
    url.append(scheme).append("://").append(host);
    if (!port.empty()) url.append(":").append(port);
    // Keeps the port and path apart: port 5000 with path ctl/ip gives 5000/ctl/ip, not 5000ctl/ip.
    // An empty path becomes a single slash.
    if (!controlPath.starts_with("/")) url.append("/");
    url.append(controlPath);
    return url;
}

}  // namespace kova::upnp
