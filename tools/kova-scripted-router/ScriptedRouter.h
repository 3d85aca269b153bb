// A home router for tests, scripted to do what real router daemons will not: an IGD
// that answers SSDP searches and serves a device description and a WAN connection
// service (WANIPConnection, WANPPPConnection or both) over HTTP, with switches for
// the faults seen in the field. Each request is written to the request log as one
// line ("GET /rootDesc.xml", "SOAP AddPortMapping").
//
// Threads: start() runs the SSDP responder and the HTTP server on threads of their
// own; stop() (or destruction) ends both. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kova::tools {

struct ScriptedRouterOptions {
    // The LAN address the router serves and answers from (an IPv4 literal).
    std::string address;
    std::uint16_t httpPort = 0;  // 0: any free port
    bool ssdp = true;            // answer SSDP searches on port 1900
    // "ip", "ppp" or "both".
    std::string services = "ip";
    // The location sent in SSDP answers; empty: this router's own description URL.
    std::string location;
    // The description is padded with white space to at least this many bytes.
    std::size_t descriptionBytes = 0;
    // AddPortMapping answers 200 but nothing is listed.
    bool dropAdds = false;
    // DeletePortMapping removes the entry but answers with an error.
    bool deleteError = false;
    std::string externalAddress = "100.200.0.2";
    // Actions whose answer starts and never finishes.
    std::set<std::string> hangActions;
};

class ScriptedRouter {
  public:
    explicit ScriptedRouter(ScriptedRouterOptions options,
                            std::function<void(const std::string&)> requestLog = {});
    ~ScriptedRouter();
    ScriptedRouter(const ScriptedRouter&) = delete;
    ScriptedRouter& operator=(const ScriptedRouter&) = delete;

    // Binds both sockets and starts serving; false (with a reason) when a bind fails.
    bool start(std::string* error = nullptr);
    void stop();
    [[nodiscard]] std::uint16_t httpPort() const { return httpPort_; }
    [[nodiscard]] std::string descriptionUrl() const;
    // The internal client of each UDP mapping, by external port.
    [[nodiscard]] std::map<int, std::string> mappings() const;

  private:
    struct Http;
    void serveSsdp();
    void record(const std::string& line);

    ScriptedRouterOptions options_;
    std::function<void(const std::string&)> requestLog_;
    std::unique_ptr<Http> http_;
    std::thread httpThread_;
    std::thread ssdpThread_;
    int ssdpFd_ = -1;
    std::uint16_t httpPort_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<int, std::string> mappings_;
};

// The router's answer to an SSDP search for an IGD, pointing at `location`.
[[nodiscard]] std::string ssdpAnswerFor(const std::string& location);

}  // namespace kova::tools
