/*
 * Plays an internet gateway for port-mapping tests: SSDP answers lead a client to the device
 * description, whose control URLs accept SOAP actions that read and change one table of mappings.
 * start() registers the handlers and binds both sockets before it starts a thread, so the port is
 * fixed when a thread reads it. The HTTP handlers share mappings_ under mutex_, while stopping_
 * tells the SSDP loop and the hanging answers to end. stop() sets that flag before it joins the
 * threads.
 */
#include "tools/kova-scripted-router/ScriptedRouter.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "personal_server/upnp/SoapText.h"

namespace kova::tools {

// Defined here so that the header needs no httplib; the destructor has to be in this file too,
// where unique_ptr sees the whole type.
struct ScriptedRouter::Http {
    httplib::Server server;
};

namespace {

// A port as the peer wrote it; anything but a whole number in 1-65535 is none.
std::optional<int> portNumber(const std::string& text) {
    int value = 0;
    // from_chars takes no leading space or plus sign, and the end check refuses trailing text:
    // "80" gives 80, while "80x" and "70000" give none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

constexpr const char* kIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kPppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// `control` must be a path that start() registers with Post, or the client is sent to a path
// without a handler.
std::string serviceXml(const char* type, const char* id, const char* control) {
    return std::string("<service><serviceType>") + type +
           "</serviceType><serviceId>urn:upnp-org:serviceId:" + id + "</serviceId><controlURL>" +
           control + "</controlURL><eventSubURL>/evt/" + id + "</eventSubURL><SCPDURL>/" + id +
           ".xml</SCPDURL></service>";
}

// The same option strings choose the handlers in start(), so a new value for `services` has to be
// added in both places.
std::string descriptionXml(const ScriptedRouterOptions& options) {
    std::string services;
    if (options.services == "ppp" || options.services == "both") {
        services += serviceXml(kPppService, "WANPPPConn1", "/ctl/PPPConn");
    }
    if (options.services == "ip" || options.services == "both") {
        services += serviceXml(kIpService, "WANIPConn1", "/ctl/IPConn");
    }
    std::string xml =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "<friendlyName>Scripted router</friendlyName><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<serviceList>" +
        services + "</serviceList></device></deviceList></device></deviceList></device></root>";
    if (xml.size() < options.descriptionBytes) {
        // The closing root tag is 7 characters long, so the spaces go inside the root element and
        // the XML stays well formed. A text of 900 bytes with 4096 asked for gets 3196 spaces; one
        // that is already longer is left as it is.
        xml.insert(xml.size() - 7, std::string(options.descriptionBytes - xml.size(), ' '));
    }
    return xml;
}

// `inner` is finished XML for the returned arguments, or empty for an action that returns none.
// The element is named after the action, as in AddPortMappingResponse.
std::string soapReply(const std::string& action, const std::string& serviceType,
                      const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + serviceType + "\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>\r\n";
}

// Gives only the body; the caller sets HTTP status 500, which SOAP uses for faults.
std::string soapError(int code, const char* description) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n";
}

}  // namespace

std::string ssdpAnswerFor(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:"
           "InternetGatewayDevice:1\r\nEXT:\r\nSERVER: Linux UPnP/1.1 kova-scripted-router/1\r\n"
           "LOCATION: " +
           location + "\r\n\r\n";
}

ScriptedRouter::ScriptedRouter(ScriptedRouterOptions options,
                               std::function<void(const std::string&)> requestLog)
    : options_(std::move(options)),
      requestLog_(std::move(requestLog)),
      http_(std::make_unique<Http>()) {}

ScriptedRouter::~ScriptedRouter() {
    stop();
}

// Called from the SSDP thread and from HTTP handlers without a lock, so requestLog_ has to bear
// calls from several threads at once.
void ScriptedRouter::record(const std::string& line) {
    if (requestLog_) requestLog_(line);
}

std::string ScriptedRouter::descriptionUrl() const {
    return "http://" + options_.address + ":" + std::to_string(httpPort_) + "/rootDesc.xml";
}

std::map<int, std::string> ScriptedRouter::mappings() const {
    std::lock_guard lock(mutex_);
    return mappings_;
}

bool ScriptedRouter::start(std::string* error) {
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    auto& server = http_->server;
    const std::string description = descriptionXml(options_);
    server.Get("/rootDesc.xml",
               [this, description](const httplib::Request& req, httplib::Response& res) {
                   record("GET " + req.path);
                   res.set_content(description, "text/xml; charset=\"utf-8\"");
               });
    // Makes the handler for one service type. The inner lambda keeps its own copy of serviceType
    // because it runs after start() has returned. Both services use the one table, so a mapping
    // added through one is found through the other.
    auto control = [this](const std::string& serviceType) {
        return [this, serviceType](const httplib::Request& req, httplib::Response& res) {
            // The header has the form "service type#AddPortMapping", usually in quotes: the part
            // after the hash is kept and a closing quote dropped. Without a hash the action is
            // empty, which matches no branch below and gets error 401.
            auto header = req.get_header_value("SOAPAction");
            const auto hash = header.find('#');
            std::string action = hash == std::string::npos ? "" : header.substr(hash + 1);
            if (!action.empty() && action.back() == '"') action.pop_back();
            record("SOAP " + action);
            // Checked before the table is touched, so a hanging AddPortMapping stores nothing.
            if (options_.hangActions.count(action)) {
                // The head and a first piece of the answer, then nothing until stop.
                res.set_chunked_content_provider(
                    "text/xml", [this](std::size_t offset, httplib::DataSink& sink) {
                        // 21 is the length of this XML declaration. Later calls come with a larger
                        // offset and add nothing.
                        if (offset == 0) sink.write("<?xml version=\"1.0\"?>", 21);
                        // Waits up to 100 times 50 ms, 5 seconds in all, then returns true to be
                        // called again. After stop() it returns false within about 50 ms, so the
                        // join there is not held up.
                        for (int i = 0; i < 100 && !stopping_; ++i) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        }
                        return !stopping_.load();
                    });
                return;
            }
            const auto portText = upnp::valueIn("NewExternalPort", req.body);
            // A missing or bad port leaves this empty, and the actions that need one then fall
            // through to error 401.
            const auto port = portText ? portNumber(*portText) : std::nullopt;
            std::lock_guard lock(mutex_);
            if (action == "GetExternalIPAddress") {
                res.set_content(soapReply(action, serviceType,
                                          "<NewExternalIPAddress>" + options_.externalAddress +
                                              "</NewExternalIPAddress>"),
                                "text/xml");
            } else if (action == "AddPortMapping" && port) {
                const auto client = upnp::valueIn("NewInternalClient", req.body);
                // With dropAdds the reply below still reports success. An add for a port already
                // listed replaces its client.
                if (!options_.dropAdds && client) mappings_[*port] = *client;
                res.set_content(soapReply(action, serviceType, ""), "text/xml");
            } else if (action == "GetSpecificPortMappingEntry" && port) {
                const auto it = mappings_.find(*port);
                if (it == mappings_.end()) {
                    res.status = 500;
                    res.set_content(soapError(714, "NoSuchEntryInArray"), "text/xml");
                } else {
                    // The table keeps only the client, so the internal port in the reply repeats
                    // the external port asked for.
                    res.set_content(
                        soapReply(action, serviceType,
                                  "<NewInternalPort>" + *portText +
                                      "</NewInternalPort>"
                                      "<NewInternalClient>" +
                                      it->second +
                                      "</NewInternalClient>"
                                      "<NewEnabled>1</NewEnabled><NewPortMappingDescription>KOVA"
                                      "</NewPortMappingDescription><NewLeaseDuration>0"
                                      "</NewLeaseDuration>"),
                        "text/xml");
                }
            } else if (action == "DeletePortMapping" && port) {
                // Erased before the answer is chosen, so with deleteError the entry is gone
                // although the client reads 501; that error also wins when there was no entry.
                const bool had = mappings_.erase(*port) > 0;
                if (options_.deleteError || !had) {
                    res.status = 500;
                    res.set_content(options_.deleteError ? soapError(501, "ActionFailed")
                                                         : soapError(714, "NoSuchEntryInArray"),
                                    "text/xml");
                } else {
                    res.set_content(soapReply(action, serviceType, ""), "text/xml");
                }
            } else {
                res.status = 500;
                res.set_content(soapError(401, "Invalid Action"), "text/xml");
            }
        };
    };
    if (options_.services == "ip" || options_.services == "both") {
        server.Post("/ctl/IPConn", control(kIpService));
    }
    if (options_.services == "ppp" || options_.services == "both") {
        server.Post("/ctl/PPPConn", control(kPppService));
    }
    const int port =
        options_.httpPort == 0
            ? server.bind_to_any_port(options_.address)
            : (server.bind_to_port(options_.address, options_.httpPort) ? options_.httpPort : -1);
    if (port <= 0) return fail("cannot listen on " + options_.address);
    // Set before the threads start, since serveSsdp() reads it through descriptionUrl() without a
    // lock.
    httpPort_ = static_cast<std::uint16_t>(port);

    if (options_.ssdp) {
        ssdpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // The address stays the wildcard: searches go to the multicast group, and on Linux a
        // socket bound to the LAN address would not receive them.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1900);
        ip_mreq group{};
        ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        ::inet_pton(AF_INET, options_.address.c_str(), &group.imr_interface);
        // The steps run in this order and end at the first failure; SO_REUSEADDR has to be set
        // before bind to count. After a failure the descriptor stays in ssdpFd_ until stop()
        // closes it.
        if (ssdpFd_ < 0 || ::setsockopt(ssdpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(ssdpFd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::setsockopt(ssdpFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            return fail("cannot listen for SSDP on " + options_.address);
        }
        ssdpThread_ = std::thread([this] { serveSsdp(); });
    }
    httpThread_ = std::thread([this] { http_->server.listen_after_bind(); });
    return true;
}

void ScriptedRouter::serveSsdp() {
    const std::string location = options_.location.empty() ? descriptionUrl() : options_.location;
    const std::string answer = ssdpAnswerFor(location);
    char buffer[2048];
    while (!stopping_) {
        pollfd p{ssdpFd_, POLLIN, 0};
        // The 100 ms limit lets the loop see stopping_ even when no packet arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto got = ::recvfrom(ssdpFd_, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0) continue;
        const std::string request(buffer, static_cast<std::size_t>(got));
        // The group also carries NOTIFY announcements from other devices, which must get no
        // answer.
        if (!request.starts_with("M-SEARCH") ||
            request.find("ssdp:discover") == std::string::npos) {
            continue;
        }
        record("SSDP M-SEARCH");
        (void)::sendto(ssdpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       length);
    }
}

// Can run twice, as it does when the destructor follows an explicit call: joinable() and the -1 in
// ssdpFd_ skip what is already done. stopping_ is never cleared, so an object serves for one run
// only.
void ScriptedRouter::stop() {
    stopping_ = true;
    http_->server.stop();
    if (httpThread_.joinable()) httpThread_.join();
    if (ssdpThread_.joinable()) ssdpThread_.join();
    // Closed after the join, since the SSDP thread uses the descriptor until it ends.
    if (ssdpFd_ >= 0) ::close(ssdpFd_);
    ssdpFd_ = -1;
}

}  // namespace kova::tools
