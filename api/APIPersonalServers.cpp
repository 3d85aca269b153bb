// The personal-server operations: register, online, verify, offline, deregister, rename.
#include "api/APIEndpoints.h"
#include "api/APIReplies.h"
#include "core/Localization.h"
#include "core/PlatformConstants.h"

namespace kova {

using namespace api_replies;

namespace {

// Seconds; shared by the operations below except verify.
constexpr double kServerTimeout = 15;
constexpr double kVerifyTimeout = 30;

// The suffix brings its own slash, and an empty one names the server itself, as deregistering
// needs: id 42 gives "/personal-servers/42/online" with "/online" and "/personal-servers/42" with
// "". The cast makes the argument match %lld whatever type std::int64_t is on the platform.
std::string serverPath(std::int64_t serverId, const char* suffix) {
    return format("/personal-servers/%lld%s", static_cast<long long>(serverId), suffix);
}

// ok() comes first because value() may be read only when a response exists. Other 2xx answers,
// such as 204, count as failure.
bool answered200(const Result<HttpResponse>& result) {
    return result.ok() && result.value().status == 200;
}

// Names and addresses are the caller's text; text that is not UTF-8 cannot go out as JSON.
std::optional<std::string> encode(const Json& body) {
    return serializeJson(body);
}

}  // namespace

void APIEndpoints::registerHomeServerWithToken(const std::string& token, const std::string& name,
                                               long port, const std::string& publicIP,
                                               ObjectCompletion completion) {
    Json body = Json::object();
    // "name" is sent even when the caller gave none, unlike the port and the address, whose keys
    // are then left out.
    body["name"] = name.empty() ? std::string(platform::kDefaultHomeServerName) : name;
    if (port > 0) body["port"] = port;
    if (!publicIP.empty()) body["public_ip"] = publicIP;
    auto text = encode(body);
    // Nothing has been sent yet, so the failure is posted to keep the completion out of this call.
    // The return is needed because the completion has been moved away.
    if (!text) {
        completeLater(client_.mainQueue(), [completion = std::move(completion)] {
            completion(APIClient::errorWithCode(0, L("Failed to create request")));
        });
        return;
    }
    client_.apiRequestWithEndpoint(
        "/personal-servers/home", "POST", std::move(*text), authHeaders(token), kServerTimeout,
        [completion = std::move(completion)](Result<HttpResponse> result) {
            // The caller shows the underlying network message, so it passes unchanged.
            if (!result) return completion(result.error());
            const HttpResponse& response = result.value();
            // The body is parsed before the status is judged, because a refusal may carry its
            // reason there.
            auto reply = object(response.body);
            // A 200 whose body is not a JSON object falls through and is reported as an error with
            // code 200 and the text "HTTP 200".
            if (response.status == 200 && reply) return completion(*reply);
            // A 409 with {"error":"name taken"} gives code 409 and "name taken"; a 502 with an
            // HTML page gives code 502 and "HTTP 502".
            auto message = reply ? jsonString(*reply, "error") : std::nullopt;
            completion(APIClient::errorWithCode(
                response.status, message ? *message : httpStatusText(response.status)));
        });
}

void APIEndpoints::onlineHomeServer(std::int64_t serverId, const std::string& token, long port,
                                    const std::string& publicIP, OnlineCompletion completion) {
    // Starting from an object means the body is "{}" when there is neither an address nor a port
    // to send.
    Json body = Json::object();
    if (!publicIP.empty()) body["public_ip"] = publicIP;
    if (port > 0) body["port"] = port;
    auto text = encode(body);
    if (!text) {
        completeLater(client_.mainQueue(),
                      [completion = std::move(completion)] { completion(false, std::nullopt); });
        return;
    }
    client_.apiRequestWithEndpoint(
        serverPath(serverId, "/online"), "POST", std::move(*text), authHeaders(token),
        kServerTimeout, [completion = std::move(completion)](Result<HttpResponse> result) {
            std::optional<std::string> ip;
            if (result) {
                // The address is read whatever the status, so the completion can get false
                // together with an address.
                if (auto reply = object(result.value().body)) ip = jsonString(*reply, "ip");
            }
            completion(answered200(result), std::move(ip));
        });
}

void APIEndpoints::verifyHomeServer(std::int64_t serverId, const std::string& token,
                                    VerifyCompletion completion) {
    client_.apiRequestWithEndpoint(
        serverPath(serverId, "/verify"), "POST", std::nullopt, authHeaders(token), kVerifyTimeout,
        [completion = std::move(completion)](Result<HttpResponse> result) {
            // A network error, another status and an unreadable body all end as "not checked" with
            // latency -1, so the caller can't tell them apart.
            auto reply = answered200(result) ? object(result.value().body) : std::nullopt;
            if (!reply) return completion(false, false, -1);
            const bool checked = flag(*reply, "checked");
            // Reachable counts only when the check was made, so the caller never sees false for
            // the first and true for the second.
            const bool reachable = checked && flag(*reply, "reachable");
            // The latency doesn't depend on the two flags:
            // {"checked":true,"reachable":false,"rtt_ms":40} gives true, false, 40.
            completion(checked, reachable, jsonNumber(*reply, "rtt_ms").value_or(-1));
        });
}

// Common path of offline, deregister and rename, where the status alone decides: the reply body is
// ignored, and a network failure and a refusal both arrive as false.
void APIEndpoints::personalServerState(const std::string& endpoint, const std::string& method,
                                       std::optional<std::string> body, const std::string& token,
                                       SuccessCompletion completion) {
    client_.apiRequestWithEndpoint(
        endpoint, method, std::move(body), authHeaders(token), kServerTimeout,
        [completion = std::move(completion)](Result<HttpResponse> result) {
            completion(answered200(result));
        });
}

void APIEndpoints::offlineHomeServer(std::int64_t serverId, const std::string& token,
                                     SuccessCompletion completion) {
    personalServerState(serverPath(serverId, "/offline"), "POST", std::nullopt, token,
                        std::move(completion));
}

void APIEndpoints::deregisterHomeServer(std::int64_t serverId, const std::string& token,
                                        SuccessCompletion completion) {
    personalServerState(serverPath(serverId, ""), "DELETE", std::nullopt, token,
                        std::move(completion));
}

void APIEndpoints::renameHomeServer(std::int64_t serverId, const std::string& name,
                                    const std::string& token, SuccessCompletion completion) {
    // The name goes out as given; an empty one is not replaced by the default as it is when
    // registering.
    auto text = encode(Json{{"name", name}});
    if (!text) {
        completeLater(client_.mainQueue(),
                      [completion = std::move(completion)] { completion(false); });
        return;
    }
    personalServerState(serverPath(serverId, "/rename"), "POST", std::move(*text), token,
                        std::move(completion));
}

}  // namespace kova
