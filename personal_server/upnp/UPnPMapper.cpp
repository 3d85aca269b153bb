/*
 * Finds the router's control URL and runs each port mapping operation as a blocking SOAP exchange
 * against it. Public operations first go through ensureResolved, which searches the network,
 * fetches each candidate description and stores the control URL and service type from the first
 * that works. Later calls reuse that pair. Descriptions and SOAP calls both pass through request,
 * which turns an asynchronous HTTP start into a wait with a limit.
 */
#include "personal_server/upnp/UPnPMapper.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/LogText.h"
#include "personal_server/upnp/DeviceDescription.h"
#include "personal_server/upnp/RouterAddress.h"
#include "personal_server/upnp/SoapText.h"

namespace kova::upnp {

UPnPMapper::UPnPMapper(UPnPMapperPorts ports) : ports_(std::move(ports)) {}

void UPnPMapper::log(const std::string& line) const {
    // Logging is optional, and calling an empty std::function would throw.
    if (ports_.log) ports_.log(line);
}

std::vector<std::string> UPnPMapper::discoverLocations() {
    std::vector<std::string> locations;
    auto socket = ports_.sockets.open();
    if (!socket || !socket->setReceiveTimeout(secondsToDuration(kSearchReceiveTimeoutSeconds))) {
        return locations;
    }
    if (!socket->sendTo(kSsdpSearch, ports_.searchAddress, ports_.searchPort)) return locations;
    // The receive timeout applies to each datagram separately, so the loop ends on the first quiet
    // 2 seconds, on an error or after 20 answers. Steady answers can therefore stretch a search
    // well past 2 seconds.
    for (int i = 0; i < kSsdpMaxAnswers; ++i) {
        auto answer = socket->receive(kSsdpAnswerCapacity);
        if (!answer) break;
        for (auto& location : locationsInAnswer(answer->bytes)) {
            // Only accepted locations are in the list, so a repeated one is dropped silently,
            // while a refused one is logged each time it arrives.
            if (std::find(locations.begin(), locations.end(), location) != locations.end()) {
                continue;
            }
            const auto verdict = checkLocation(location, answer->senderIPv4);
            if (verdict != UrlVerdict::Accepted) {
                // Both texts come from the network. Escaping keeps a line break inside them from
                // splitting the log line.
                log(std::string("UPnP: location from ") +
                    escapeControlCharacters(answer->senderIPv4) + " skipped (" + describe(verdict) +
                    "): " + escapeControlCharacters(location));
                continue;
            }
            locations.push_back(std::move(location));
        }
    }
    return locations;
}

bool UPnPMapper::resolveControlFromLocation(const std::string& location) {
    UrlVerdict verdict = UrlVerdict::Accepted;
    const auto parts = parseRouterUrl(location, &verdict);
    // The sender is not known here, so only the private range is tested; discoverLocations has
    // already compared the host with the sender for the URLs it returns.
    if (parts && !isPrivateIPv4(parts->host)) verdict = UrlVerdict::NotPrivate;
    if (verdict != UrlVerdict::Accepted) {
        log(std::string("UPnP: location skipped (") + describe(verdict) +
            "): " + escapeControlCharacters(location));
        return false;
    }
    HttpRequest get;
    get.url = location;
    const auto reply = request(std::move(get));
    if (!reply.data || reply.data->empty() || !isValidUtf8(*reply.data)) return false;
    const auto service = findWanService(*reply.data);
    if (!service) return false;
    const auto control =
        controlUrlFor(parts->scheme, parts->host, parts->port, service->controlPath);
    const auto controlParts = parseRouterUrl(control, &verdict);
    // The description's text determines the control URL, so it is parsed anew and held to the host
    // that was just checked. Equal hosts also mean that the control address is private.
    if (!controlParts || controlParts->host != parts->host) {
        // When only the hosts differ, verdict is still Accepted, so that case needs its own
        // wording.
        log(std::string("UPnP: control URL skipped (") +
            (controlParts ? "not the description's host" : describe(verdict)) +
            "): " + escapeControlCharacters(control));
        return false;
    }
    // The two fields are set together and only after every check has passed, so a failed attempt
    // leaves the earlier values untouched.
    controlURL_ = control;
    serviceType_ = service->serviceType;
    return true;
}

bool UPnPMapper::ensureResolved() {
    // A resolved pair is reused without asking the router again, and a later SOAP failure does not
    // clear it.
    if (!controlURL_.empty() && !serviceType_.empty()) return true;
    for (const auto& location : discoverLocations()) {
        if (resolveControlFromLocation(location)) return true;
    }
    controlURL_.clear();
    serviceType_.clear();
    return false;
}

bool UPnPMapper::isAvailable() {
    return ensureResolved();
}

UPnPReply UPnPMapper::request(HttpRequest request) {
    // Shared with the completion, which may run after this call gave up waiting.
    struct Pending {
        CompletionSignal done;
        std::mutex mutex;
        std::optional<Result<HttpResponse>> result;
    };
    // The completion holds its own reference, so a late answer writes into live memory even after
    // this function has returned.
    auto pending = std::make_shared<Pending>();
    request.timeoutSeconds = kRequestWaitSeconds;
    request.maxBodyBytes = kMaxAnswerBytes;
    // A redirect could lead to a host that the URL checks never saw.
    request.followRedirects = false;
    (void)ports_.http.start(std::move(request), [pending](Result<HttpResponse> result) {
        {
            std::lock_guard lock(pending->mutex);
            pending->result.emplace(std::move(result));
        }
        // Raised only after the result is stored and its lock released, so a woken caller finds
        // the result in place.
        pending->done.raise();
    });
    if (!ports_.pauses.wait(pending->done, secondsToDuration(kRequestWaitSeconds))) return {};
    std::lock_guard lock(pending->mutex);
    if (!pending->result || !pending->result->ok()) return {};
    auto& response = pending->result->value();
    // Any HTTP status counts as a finished exchange here, an error status included, so callers
    // test for 200 themselves.
    return UPnPReply{std::move(response.body), response.status};
}

UPnPReply UPnPMapper::soapAction(const std::string& action, const std::string& body) {
    if (controlURL_.empty()) return {};
    HttpRequest post;
    post.method = "POST";
    post.url = controlURL_;
    post.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
    post.headers.set("SOAPAction", soapActionHeader(serviceType_, action));
    post.body = soapEnvelope(action, serviceType_, body);
    return request(std::move(post));
}

std::optional<std::string> UPnPMapper::internalClientForUDPExternalPort(std::int32_t externalPort) {
    if (!ensureResolved()) return std::nullopt;
    const auto reply = soapAction("GetSpecificPortMappingEntry", portMappingKeyBody(externalPort));
    if (reply.status != 200 || !reply.data) return std::nullopt;
    return valueIn("NewInternalClient", *reply.data);
}

bool UPnPMapper::addUDPMapping(std::int32_t externalPort, const std::string& internalIP,
                               std::int32_t internalPort,
                               const std::optional<std::string>& description) {
    if (!ensureResolved()) return false;
    const auto reply = soapAction(
        "AddPortMapping", addPortMappingBody(externalPort, internalPort, internalIP,
                                             description.value_or(kDefaultMappingDescription)));
    if (reply.status != 200) return false;
    // A 200 does not settle it: the router must also list the entry. The comparison is on exact
    // text, and a lookup that returns none never equals internalIP. A router that lists the entry
    // late gets a second lookup after 0.7 s.
    if (internalClientForUDPExternalPort(externalPort) == internalIP) return true;
    ports_.pauses.pause(secondsToDuration(kVerifyPauseSeconds));
    if (internalClientForUDPExternalPort(externalPort) == internalIP) return true;
    ports_.pauses.pause(secondsToDuration(kVerifyPauseSeconds));
    log("UPnP: AddPortMapping udp/" + std::to_string(externalPort) + " -> " +
        escapeControlCharacters(internalIP) + ":" + std::to_string(internalPort) +
        " accepted by the router but the entry is not there");
    return false;
}

std::optional<std::string> UPnPMapper::externalIPAddress() {
    if (!ensureResolved()) return std::nullopt;
    const auto reply = soapAction("GetExternalIPAddress", "");
    if (reply.status != 200 || !reply.data) return std::nullopt;
    auto address = valueIn("NewExternalIPAddress", *reply.data);
    // If the value is missing, address is none, which does not equal the text, and the return
    // below passes the none on.
    if (address == "0.0.0.0") return std::nullopt;
    return address;
}

bool UPnPMapper::removeUDPMapping(std::int32_t externalPort) {
    if (!ensureResolved()) return false;
    const auto reply = soapAction("DeletePortMapping", portMappingKeyBody(externalPort));
    if (reply.status == 200) return true;
    return !internalClientForUDPExternalPort(externalPort).has_value();
}

}  // namespace kova::upnp
