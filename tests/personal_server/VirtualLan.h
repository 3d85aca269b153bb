// A home network on virtual time for the mapper's unit tests: SSDP answers that
// arrive after scripted delays, description pages, and a router's WAN connection
// service that keeps a table of UDP mappings and can misbehave on request. It plays
// all three of the mapper's ports; waiting on it moves the virtual clock. Test
// thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/HttpTransport.h"
#include "core/VirtualMainQueue.h"
#include "personal_server/upnp/DatagramSocket.h"
#include "personal_server/upnp/Pauses.h"
#include "personal_server/upnp/UPnPMapper.h"

namespace kova::upnp::test {

class VirtualLan final : public DatagramSocketFactory, public HttpTransport, public Pauses {
  public:
    struct Answer {
        std::string sender;
        std::string text;
        double afterSeconds = 0.1;  // after the search, or after the previous answer
    };
    struct Page {
        long status = 200;
        std::string body;
        double afterSeconds = 0.05;
        bool never = false;  // the answer never finishes
    };
    struct SentDatagram {
        std::string bytes;
        std::string address;
        std::uint16_t port = 0;
    };

    explicit VirtualLan(VirtualMainQueue& queue) : queue_(queue) {}

    // An SSDP answer carrying one location line.
    void answerWith(std::string sender, const std::string& location, double afterSeconds = 0.1);
    void answerRaw(Answer answer) { answers_.push_back(std::move(answer)); }
    // A GET of `url` answers with this page.
    void page(const std::string& url, Page page) { pages_[url] = std::move(page); }
    // A description offering the given services (name, control path) at `url`.
    void description(const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& services);

    // The router's WAN connection service at `controlUrl`.
    struct Router {
        std::string controlUrl;
        std::string serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
        std::map<int, std::string> mappings;  // external port -> internal client
        std::string externalAddress = "203.0.113.7";
        bool dropsAdds = false;            // 200 to AddPortMapping, never listed
        bool listsAfterOneLookup = false;  // the entry appears only at the second lookup
        bool deleteFails = false;          // DeletePortMapping answers 500
        long addStatus = 200;
        double answerAfterSeconds = 0.05;
        std::map<std::string, double> slowActions;  // action -> answer delay
        std::map<std::string, bool> silentActions;  // action -> never answers
    } router;

    [[nodiscard]] UPnPMapperPorts ports(std::vector<std::string>* log);

    // What the mapper did.
    std::vector<SentDatagram> sent;
    std::vector<HttpRequest> requests;
    int socketsOpened = 0;
    int lookups = 0;
    [[nodiscard]] std::vector<std::string> soapActions() const;

    // DatagramSocketFactory
    std::unique_ptr<DatagramSocket> open() override;
    // HttpTransport
    std::shared_ptr<HttpTask> start(HttpRequest request, HttpCompletion completion) override;
    void dropConnections() override {}
    // Pauses
    void pause(Duration span) override { queue_.advance(span); }
    bool wait(CompletionSignal& signal, Duration limit) override;

  private:
    class Socket;
    void reply(Duration after, HttpCompletion completion, Result<HttpResponse> result);
    Result<HttpResponse> soap(const std::string& action, const std::string& body);

    VirtualMainQueue& queue_;
    std::vector<Answer> answers_;
    std::map<std::string, Page> pages_;
};

}  // namespace kova::upnp::test
