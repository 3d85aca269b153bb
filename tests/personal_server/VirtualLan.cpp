/*
 * Plays a home network on a virtual clock: sockets hand out scripted search answers, and HTTP
 * requests are answered from stored pages or from a small table of port mappings. A request is
 * recorded and its result worked out at once, but the completion is posted on the shared queue and
 * runs when the clock gets there. Receiving, pausing and waiting are what move that clock. A test
 * scripts the answers, pages and router first, gives the ports to a mapper, and then reads the
 * recorded traffic. Mapper and sockets refer back to this object and must not outlive it.
 */
#include "tests/personal_server/VirtualLan.h"

#include <algorithm>

#include "personal_server/upnp/SoapText.h"

namespace kova::upnp::test {

// Reads the scripted answers through its own position, so each new socket gets them again from the
// first one. That is what lets a repeated search see the same network.
class VirtualLan::Socket final : public DatagramSocket {
  public:
    explicit Socket(VirtualLan& lan) : lan_(lan) {}
    // Nothing really waits for this long: it is how far a receive that brings nothing moves the
    // virtual clock.
    bool setReceiveTimeout(Duration timeout) override {
        timeout_ = timeout;
        return true;
    }
    bool sendTo(std::string_view bytes, const std::string& ipv4, std::uint16_t port) override {
        lan_.sent.push_back({std::string(bytes), ipv4, port});
        // Whatever is sent counts as the search; neither the text nor the target is looked at
        // here. Tests check those in `sent`.
        searched_ = true;
        return true;
    }
    std::optional<Datagram> receive(std::size_t capacity) override {
        // Before a search, or after the last answer, a receive uses up the whole time-out, as it
        // would on a silent network.
        if (!searched_ || next_ >= lan_.answers_.size()) {
            lan_.queue_.advance(timeout_);
            return std::nullopt;
        }
        const auto& answer = lan_.answers_[next_];
        const auto after = secondsToDuration(answer.afterSeconds);
        // An answer due exactly at the time-out is already late. It is not used up: next_ stays,
        // and the next receive starts its full delay anew. With a 2 s time-out, an answer set to
        // 2.5 s therefore never arrives, however often the caller receives.
        if (after >= timeout_) {
            lan_.queue_.advance(timeout_);
            return std::nullopt;
        }
        // Moves the clock before handing the answer over, so queued work due by then has run. The
        // next answer's delay counts from here: two answers of 0.1 s arrive at 0.1 s and 0.2 s.
        lan_.queue_.advance(after);
        ++next_;
        // Anything beyond the caller's buffer is lost, as with a real datagram.
        return Datagram{answer.text.substr(0, capacity), answer.sender};
    }

  private:
    VirtualLan& lan_;
    Duration timeout_{};
    bool searched_ = false;
    std::size_t next_ = 0;
};

// Answers arrive in the order in which they were added, whatever their delays, since each delay
// counts from the answer before.
void VirtualLan::answerWith(std::string sender, const std::string& location, double afterSeconds) {
    answers_.push_back({std::move(sender),
                        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: " + location +
                            "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
                        afterSeconds});
}

void VirtualLan::description(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& services) {
    std::string xml = "<?xml version=\"1.0\"?>\r\n<root><device><serviceList>";
    for (const auto& [name, control] : services) {
        // The control path is padded with spaces on purpose of the reader: it has to trim them
        // before it can build a URL. Services keep the order given, so a test can decide which one
        // comes first in the text.
        xml += "<service>\r\n  <serviceType>urn:schemas-upnp-org:service:" + name +
               ":1</serviceType>\r\n  <serviceId>urn:upnp-org:serviceId:" + name +
               "</serviceId>\r\n  <controlURL> " + control + " </controlURL>\r\n</service>";
    }
    xml += "</serviceList></device></root>";
    page(url, Page{200, xml});
}

UPnPMapperPorts VirtualLan::ports(std::vector<std::string>* log) {
    // The same object stands in for all three ports, so they share one clock. A null `log` drops
    // the lines; otherwise the callback keeps the pointer, and the list has to live as long as the
    // mapper.
    return UPnPMapperPorts{*this, *this, *this, [log](const std::string& line) {
                               if (log) log->push_back(line);
                           }};
}

std::vector<std::string> VirtualLan::soapActions() const {
    std::vector<std::string> actions;
    for (const auto& r : requests) {
        if (auto a = r.headers.get("SOAPAction")) {
            // The header reads "urn:t#DeletePortMapping" with its quotes, 25 characters and the
            // '#' at index 6. Taking 25 - 6 - 2 = 17 characters after it leaves out the closing
            // quote. Requests without the header, such as GETs, are passed over.
            const auto hash = a->find('#');
            actions.push_back(a->substr(hash + 1, a->size() - hash - 2));
        }
    }
    return actions;
}

std::unique_ptr<DatagramSocket> VirtualLan::open() {
    ++socketsOpened;
    return std::make_unique<Socket>(*this);
}

bool VirtualLan::wait(CompletionSignal& signal, Duration limit) {
    const auto step = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(10));
    Duration waited{};
    // Work already due runs first, so a signal it raises is seen without any time passing.
    queue_.runPending();
    // Goes in small steps so that the clock stops soon after the signal is raised and not at the
    // limit; tests that measure time depend on this. The last step is cut to what is left: a limit
    // of 25 ms gives steps of 10, 10 and 5.
    while (!signal.raised() && waited < limit) {
        const auto span = std::min(step, limit - waited);
        queue_.advance(span);
        waited += span;
    }
    return signal.raised();
}

// The completion is handed to the queue even for short delays, so it does not run inside start(),
// and the caller gets its return value first.
void VirtualLan::reply(Duration after, HttpCompletion completion, Result<HttpResponse> result) {
    queue_.postAfter(after, [completion = std::move(completion), result = std::move(result)] {
        completion(result);
    });
}

namespace {

HttpResponse response(long status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The inner tags are written without a prefix, because valueIn finds only the bare tag.
std::string soapAnswer(const std::string& action, const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:" + action + "Response xmlns:u=\"x\">" +
           inner + "</u:" + action + "Response></s:Body></s:Envelope>";
}

}  // namespace

Result<HttpResponse> VirtualLan::soap(const std::string& action, const std::string& body) {
    // Worked out only when called, because GetExternalIPAddress carries no port. The three mapping
    // actions must have one in their body, as the value is used without a check.
    auto port = [&body] { return std::stoi(*valueIn("NewExternalPort", body)); };
    if (action == "AddPortMapping") {
        // A refused add returns before the table is touched. A dropped one answers 200 just like a
        // real one, so only a later lookup can tell them apart. Adding a port again replaces its
        // client.
        if (router.addStatus != 200) return response(router.addStatus, soapAnswer(action, ""));
        if (!router.dropsAdds) router.mappings[port()] = *valueIn("NewInternalClient", body);
        return response(200, soapAnswer(action, ""));
    }
    if (action == "GetSpecificPortMappingEntry") {
        // Counts over the whole life of this object. With listsAfterOneLookup the entry is thus
        // hidden at the very first lookup only, in the same words as one that does not exist.
        ++lookups;
        const auto it = router.mappings.find(port());
        if (it == router.mappings.end() || (router.listsAfterOneLookup && lookups == 1)) {
            return response(500, "<errorCode>714</errorCode>");
        }
        return response(
            200, soapAnswer(action, "<NewInternalClient>" + it->second + "</NewInternalClient>"));
    }
    if (action == "DeletePortMapping") {
        // Answers before the erase, so the entry stays listed after a failed delete.
        if (router.deleteFails) return response(500, "<errorCode>501</errorCode>");
        if (router.mappings.erase(port()) == 0) return response(500, "<errorCode>714</errorCode>");
        return response(200, soapAnswer(action, ""));
    }
    if (action == "GetExternalIPAddress") {
        return response(200, soapAnswer(action, "<NewExternalIPAddress>" + router.externalAddress +
                                                    "</NewExternalIPAddress>"));
    }
    return response(401, "");
}

std::shared_ptr<HttpTask> VirtualLan::start(HttpRequest request, HttpCompletion completion) {
    // Recorded before any decision, so refused and unanswered requests show up in `requests` too.
    requests.push_back(request);
    // A limit of 0 or less means none, and a body of exactly the limit still passes. Holds
    // `request` by reference, so it is for use within this call only.
    auto tooLarge = [&request](const std::string& body) {
        return request.maxBodyBytes > 0 &&
               static_cast<std::int64_t>(body.size()) > request.maxBodyBytes;
    };
    if (request.method == "GET") {
        // The URL has to match a stored page character for character; any other one fails as a
        // refused connection after 10 ms. A page marked `never` gets no reply at all, so the
        // caller's own time limit has to end the wait.
        const auto it = pages_.find(request.url);
        if (it == pages_.end()) {
            reply(secondsToDuration(0.01), std::move(completion),
                  httpTransportError(kHttpErrorCannotConnect, "refused"));
        } else if (!it->second.never) {
            if (tooLarge(it->second.body)) {
                reply(secondsToDuration(it->second.afterSeconds), std::move(completion),
                      httpTransportError(kHttpErrorResponseTooLarge, "too large"));
            } else {
                reply(secondsToDuration(it->second.afterSeconds), std::move(completion),
                      response(it->second.status, it->second.body));
            }
        }
        return nullptr;
    }
    if (request.url != router.controlUrl) {
        reply(secondsToDuration(0.01), std::move(completion),
              httpTransportError(kHttpErrorCannotConnect, "refused"));
        return nullptr;
    }
    // A request without the header or without a '#' ends up with an empty action, which soap()
    // answers with 401.
    auto header = request.headers.get("SOAPAction").value_or("");
    const auto hash = header.find('#');
    const std::string action =
        hash == std::string::npos ? "" : header.substr(hash + 1, header.size() - hash - 2);
    // Leaves before soap() runs, so a silent action changes no mapping and counts no lookup.
    if (router.silentActions[action]) return nullptr;
    // The table changes now, not when the answer arrives: an add whose caller gave up waiting is
    // in the table all the same.
    auto result = soap(action, request.body.value_or(""));
    const auto slow = router.slowActions.find(action);
    // A delay set for the action replaces the router's general one; the two are not added.
    const double after =
        slow == router.slowActions.end() ? router.answerAfterSeconds : slow->second;
    reply(secondsToDuration(after), std::move(completion), std::move(result));
    return nullptr;
}

}  // namespace kova::upnp::test
