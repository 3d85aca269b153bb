// A local stand-in for the backend HTTP API, for integration tests and demo runs.
// Serves every endpoint under "/api" (login, cert, directory, geo, event, web token,
// versions, personal servers, downloads) and the curated site lists at the base
// ("/bypass/curated", "/bypass/submit"), from an in-memory Scenario.
//
// Listens on loopback only unless told otherwise; the "/debug" routes answer loopback
// clients only, whatever the address. Requests are served on the HTTP
// library's worker threads; every accessor below is thread-safe. Test hooks: faults
// per path, recorded requests and events, settable verify outcome and versions.
// Control endpoints under "/debug" offer the same hooks to other processes:
//   GET /debug/events, GET /debug/requests, POST /debug/faults {"path", ...fault},
//   DELETE /debug/faults, POST /debug/verify {reply} or [replies in turn, the last
//   repeating], POST /debug/versions {reply},
//   POST /debug/personal-server-limit {"limit": n}.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/Json.h"
#include "tools/kova-devbackend/FaultPlan.h"
#include "tools/kova-devbackend/Scenario.h"
#include "tools/kova-devbackend/UpdatePackage.h"

namespace kova::devbackend {

class DevPki;

// What is kept of served requests (see requests()): a bounded ring of the most recent
// ones, bodies cut short, and secrets (session tokens, passwords) replaced by
// "[redacted]" unless a test needs to see what the client sent.
struct RecordingLimits {
    std::size_t maxRequests = 1000;
    std::size_t maxBodyBytes = 64 * 1024;
    bool redactSecrets = true;
};

struct DevBackendOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port, see DevBackend::port()
    Scenario scenario;
    RecordingLimits recording;
    // Key material to hand out instead of fresh material made at start(), so that a
    // test's own servers and clients trust what this backend issues.
    std::shared_ptr<DevPki> pki;
};

// One request as received, for assertions on what a client sent. Bytes that are not
// UTF-8 are written as "\xNN".
struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path still percent-encoded, query included
    std::string path;    // without query, decoded
    std::string query;   // text after '?', empty when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // cut at RecordingLimits::maxBodyBytes
    std::size_t bodySize = 0;                    // as received
    std::string remoteAddress;

    // The header value, or nothing; `name` in any case.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

// A personal server registered through "/api/personal-servers/home".
struct PersonalServer {
    long long id = 0;
    std::string ownerEmail;
    std::string name;
    int port = 0;
    std::string publicIp;
    bool online = false;
};

class DevBackend {
  public:
    explicit DevBackend(DevBackendOptions options);
    ~DevBackend();  // stops
    DevBackend(const DevBackend&) = delete;
    DevBackend& operator=(const DevBackend&) = delete;

    // Makes the key material, binds and starts serving on a background thread.
    [[nodiscard]] std::optional<Error> start();
    // Stops serving, interrupts injected delays and joins the thread. Idempotent.
    void stop();

    int port() const;
    // "http://host:port", no trailing slash.
    std::string baseUrl() const;

    void setFault(const std::string& path, const Fault& fault);
    void clearFaults();
    void setVerifyOutcome(const Json& reply);
    // Registrations beyond `limit` servers per account are refused (403 with a
    // message); 0 lifts the limit.
    void setPersonalServerLimit(int limit);
    void setVersions(const Json& reply);
    void setCurated(const Json& reply);
    // Offers `package`: "/versions" names it from now on, and "/download/" serves it and
    // "<file>.sig" (UpdateRoutes.cpp). An error when it cannot be signed.
    [[nodiscard]] std::optional<Error> publishUpdate(const UpdatePackage& package);

    // A session token for the account with this e-mail, as a login would give;
    // nothing for an unknown account. Lets tests skip the login round trip.
    [[nodiscard]] std::optional<std::string> sessionFor(const std::string& email);

    [[nodiscard]] std::vector<Json> events() const;
    // The most recent requests (RecordingLimits), oldest first.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Requests whose path equals `path`, in arrival order.
    [[nodiscard]] std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    [[nodiscard]] std::vector<Json> submittedDomains() const;
    [[nodiscard]] std::vector<PersonalServer> personalServers() const;
    // The PEM text of the authority that signed every certificate handed out.
    [[nodiscard]] std::string caPem() const;
    // Writes what an OpenVPN server for this backend's clients needs into `folder`
    // (created 0700 when missing): "ca.crt", "server.crt", "server.key" and
    // "tls-crypt.key", the keys with mode 0600. For test servers; after start().
    [[nodiscard]] std::optional<Error> writeServerMaterial(const std::string& folder) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova::devbackend
