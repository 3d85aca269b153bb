// Maps UDP ports on the home router through UPnP IGD: finds the router with one SSDP
// search, reads its device description for the WAN connection service (WANIPConnection,
// else WANPPPConnection) and then adds, looks up and deletes mappings and reads the
// external address with SOAP calls.
//
// Every operation blocks its caller, up to many seconds (discovery at least 2 s, each
// HTTP exchange up to 8 s, a verified addition up to two more lookups and 1.4 s of
// pauses); call it off the main queue. One caller at a time; no lock. Nothing here
// touches a main queue. Failures are false or none; the only log line is the failed
// verification of an addition, plus one line per router URL that is not followed.
//
// Lifetime: the ports must outlive the mapper. The resolved control URL and service
// type are kept for the mapper's life once both are set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/HttpTransport.h"
#include "personal_server/upnp/DatagramSocket.h"
#include "personal_server/upnp/Pauses.h"
#include "personal_server/upnp/SsdpSearch.h"

namespace kova::upnp {

struct UPnPMapperPorts {
    DatagramSocketFactory& sockets;
    HttpTransport& http;
    Pauses& pauses;
    // Receives whole lines, "UPnP: " first; may be called on the caller's thread.
    std::function<void(const std::string& line)> log;
    // Where the search goes: the SSDP multicast group, or a router's own address in
    // tests that must not multicast.
    std::string searchAddress = kSsdpAddress;
    std::uint16_t searchPort = kSsdpPort;
};

// The outcome of one HTTP exchange: the body (none when the request failed or did not
// finish in time) and the response status (0 when there was none).
struct UPnPReply {
    std::optional<std::string> data;
    long status = 0;
};

class UPnPMapper {
  public:
    explicit UPnPMapper(UPnPMapperPorts ports);

    // Absolute control URL of the router's WAN connection service; empty until resolved.
    [[nodiscard]] const std::string& controlURL() const { return controlURL_; }
    // Service type from the description; empty until resolved.
    [[nodiscard]] const std::string& serviceType() const { return serviceType_; }

    [[nodiscard]] bool isAvailable();
    // None when unresolved, on failure, or when the router answers "0.0.0.0".
    [[nodiscard]] std::optional<std::string> externalIPAddress();
    // True once the router accepted the mapping and lists it for `internalIP`.
    [[nodiscard]] bool addUDPMapping(std::int32_t externalPort, const std::string& internalIP,
                                     std::int32_t internalPort,
                                     const std::optional<std::string>& description);
    [[nodiscard]] std::optional<std::string> internalClientForUDPExternalPort(
        std::int32_t externalPort);
    // True when the mapping is gone, also after an error status for an absent entry.
    [[nodiscard]] bool removeUDPMapping(std::int32_t externalPort);

    // Description URLs from the answers to one search, in arrival order, once each.
    [[nodiscard]] std::vector<std::string> discoverLocations();
    [[nodiscard]] bool resolveControlFromLocation(const std::string& location);
    [[nodiscard]] bool ensureResolved();
    [[nodiscard]] UPnPReply soapAction(const std::string& action, const std::string& body);
    [[nodiscard]] UPnPReply request(HttpRequest request);

  private:
    void log(const std::string& line) const;

    UPnPMapperPorts ports_;
    std::string controlURL_;
    std::string serviceType_;
};

// HTTP exchanges wait this long; the description and every SOAP answer are read up to
// kMaxAnswerBytes (a longer one counts as no answer).
inline constexpr double kRequestWaitSeconds = 8;
inline constexpr std::int64_t kMaxAnswerBytes = 64 * 1024;
inline constexpr double kSearchReceiveTimeoutSeconds = 2;
inline constexpr double kVerifyPauseSeconds = 0.7;

}  // namespace kova::upnp
