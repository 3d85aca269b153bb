// The backend's operations as the application uses them: for each one the method,
// path, header fields, body and timeout, and how every outcome maps to a result or an
// "APIClientErrorDomain" error. All but the public IPv4 lookup run through the raced
// transport of APIClient, under "/api".
//
// Threading: operations may be started from any thread. Every completion runs exactly
// once, on the main queue, never from within the call that started it.
// Lifetime: made once at the composition root beside the client; it, the client, the
// device identity and the shared session outlive every request started here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/APIClient.h"
#include "api/DeviceIdentity.h"
#include "api/HttpTransport.h"
#include "core/Json.h"

namespace kova {

// A session from "/login": the token, and the account's name and e-mail when the reply
// holds them as text.
struct LoginReply {
    std::string token;
    std::optional<std::string> name;
    std::optional<std::string> email;
};

using LoginCompletion = std::function<void(Result<LoginReply>)>;
using TextCompletion = std::function<void(Result<std::string>)>;
using ObjectCompletion = std::function<void(Result<Json>)>;
using SuccessCompletion = std::function<void(bool success)>;
// Success, and the address the backend saw ("ip" of the reply) when it gave one.
using OnlineCompletion = std::function<void(bool success, std::optional<std::string> ip)>;
// Whether the backend checked, whether it reached the server, latency in ms or -1.
using VerifyCompletion = std::function<void(bool checked, bool reachable, double latencyMs)>;
using AddressCompletion = std::function<void(std::optional<std::string> address)>;

class APIEndpoints {
  public:
    // `sharedSession` is the plain session used by the public IPv4 lookup (no race).
    APIEndpoints(APIClient& client, DeviceIdentity& identity, HttpTransport& sharedSession);

    // POST "/login" with the device fields, "email" and "password"; 15 s.
    void loginWithEmail(const std::string& email, const std::string& password,
                        LoginCompletion completion);
    // POST "/login" with the device fields and "auth_token"; 15 s.
    void refreshSessionWithToken(const std::string& token, LoginCompletion completion);

    // POST "/personal-servers/home"; 15 s. `port` sent when above 0, `publicIP` when not
    // empty; the reply object on success.
    void registerHomeServerWithToken(const std::string& token, const std::string& name, long port,
                                     const std::string& publicIP, ObjectCompletion completion);
    // POST "/personal-servers/<id>/online"; 15 s.
    void onlineHomeServer(std::int64_t serverId, const std::string& token, long port,
                          const std::string& publicIP, OnlineCompletion completion);
    // POST "/personal-servers/<id>/verify", no body; 30 s.
    void verifyHomeServer(std::int64_t serverId, const std::string& token,
                          VerifyCompletion completion);
    // POST "/personal-servers/<id>/offline", no body; 15 s.
    void offlineHomeServer(std::int64_t serverId, const std::string& token,
                           SuccessCompletion completion);
    // DELETE "/personal-servers/<id>", no body; 15 s.
    void deregisterHomeServer(std::int64_t serverId, const std::string& token,
                              SuccessCompletion completion);
    // POST "/personal-servers/<id>/rename" with "name"; 15 s.
    void renameHomeServer(std::int64_t serverId, const std::string& name, const std::string& token,
                          SuccessCompletion completion);

    // GET "/cert" (15 s) and "/directory" or "/directory?all=1" (10 s): the scrambled
    // payload text.
    void fetchCertWithToken(const std::string& token, TextCompletion completion);
    void fetchDirectoryWithToken(const std::string& token, bool all, TextCompletion completion);
    // The shared GET with the token header behind both: the reply body as text.
    void fetchEndpoint(const std::string& endpoint, const std::string& token, double timeout,
                       TextCompletion completion);

    // GET "/geo", no token; 10 s.
    void fetchGeoWithCompletion(ObjectCompletion completion);
    // GET "<base>/api/geo" over the IPv4-literal bases only, one after another, 8 s each,
    // on the shared session without extra fields: the first IPv4 "ip" answered, or none.
    void fetchPublicIPv4WithCompletion(AddressCompletion completion);

    // POST "/event", no token, 10 s; fire and forget. Keys are left out as follows:
    // ids when 0 or less, type and trace when empty, details and seq when absent, data
    // unless it is a JSON object that can be serialised.
    void sendEventWithUserId(std::int64_t userId, std::int64_t serverId, const std::string& type,
                             std::optional<std::string> details, std::optional<Json> data,
                             const std::string& traceId, std::optional<std::int64_t> seq);
    void sendEventWithUserId(std::int64_t userId, std::int64_t serverId,
                             std::optional<std::string> details);

    // POST "/web-token" with "{}"; 10 s. The web sign-in token.
    void requestWebTokenWithToken(const std::string& token, TextCompletion completion);

    // GET "/versions", no token; 10 s.
    void fetchVersionsWithCompletion(ObjectCompletion completion);

  private:
    void loginWithBody(Json body, LoginCompletion completion);
    void personalServerState(const std::string& endpoint, const std::string& method,
                             std::optional<std::string> body, const std::string& token,
                             SuccessCompletion completion);
    void tryPublicIPv4(std::shared_ptr<std::vector<std::string>> bases, std::size_t index,
                       AddressCompletion completion);

    APIClient& client_;
    DeviceIdentity& identity_;
    HttpTransport& sharedSession_;
};

// The "x-auth-token" field of authenticated operations: "Bearer <token>".
[[nodiscard]] HttpHeaders authHeaders(const std::string& token);

}  // namespace kova
