// Operations without a session: geo, public IPv4, events and versions.
#include <arpa/inet.h>

#include "api/APIEndpoints.h"
#include "api/APIReplies.h"
#include "api/HttpUrl.h"
#include "core/Localization.h"

namespace kova {

using namespace api_replies;

namespace {

constexpr double kGeoTimeout = 10;
constexpr double kPublicIPv4Timeout = 8;
constexpr double kEventTimeout = 10;
constexpr double kVersionsTimeout = 10;

bool isIPv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// GET of a JSON object without a session: "/geo" and "/versions" read their replies alike.
void fetchObject(APIClient& client, const char* endpoint, double timeout,
                 const char* invalidMessage, ObjectCompletion completion) {
    // The callback keeps invalidMessage as a bare pointer, so it must outlive the request; both
    // callers pass string literals.
    client.apiRequestWithEndpoint(
        endpoint, "GET", std::nullopt, {}, timeout,
        [invalidMessage, completion = std::move(completion)](Result<HttpResponse> result) {
            // The transport's own code is replaced by -1 here, and an empty description by
            // "network error".
            if (!result) return completion(APIClient::errorWithCode(-1, describe(result.error())));
            const HttpResponse& response = result.value();
            // Here the error text comes from the status alone, and the body of a refusal is not
            // read.
            if (response.status != 200) {
                return completion(
                    APIClient::errorWithCode(response.status, httpStatusText(response.status)));
            }
            auto reply = object(response.body);
            // Code 0 marks a 200 whose body was not a JSON object, which sets it apart from
            // network failures (-1) and HTTP refusals (their status).
            if (!reply) return completion(APIClient::errorWithCode(0, invalidMessage));
            completion(std::move(*reply));
        });
}

}  // namespace

void APIEndpoints::fetchGeoWithCompletion(ObjectCompletion completion) {
    fetchObject(client_, "/geo", kGeoTimeout, "invalid geo response", std::move(completion));
}

void APIEndpoints::fetchVersionsWithCompletion(ObjectCompletion completion) {
    fetchObject(client_, "/versions", kVersionsTimeout, "invalid versions response",
                std::move(completion));
}

void APIEndpoints::fetchPublicIPv4WithCompletion(AddressCompletion completion) {
    // The candidate list is main-queue state.
    client_.mainQueue().runOrPost([this, completion = std::move(completion)]() mutable {
        // The bases are copied into a list that the chained requests share, so a later change to
        // the candidates can't shift the index between two attempts.
        auto bases = std::make_shared<std::vector<std::string>>();
        for (const CandidateRoute& route : client_.candidateList()) {
            // Host names are skipped because they could resolve to IPv6, and the backend would
            // then see that address instead.
            auto url = parseHttpUrl(route.base);
            if (url && isIPv4(url->host)) bases->push_back(route.base);
        }
        // Even with nothing to try, the answer comes after this call has returned.
        completeLater(client_.mainQueue(),
                      [this, bases, completion = std::move(completion)]() mutable {
                          tryPublicIPv4(bases, 0, std::move(completion));
                      });
    });
}

void APIEndpoints::tryPublicIPv4(std::shared_ptr<std::vector<std::string>> bases, std::size_t index,
                                 AddressCompletion completion) {
    // The loop itself only passes over bases that give no URL. The first usable one starts a
    // request and leaves; its callback continues from the next index. With three bases where the
    // first gives no URL and the second fails, the third is asked from the second's callback.
    for (; index < bases->size(); ++index) {
        auto url = APIClient::apiURLForBase((*bases)[index], "/geo");
        if (!url) continue;
        HttpRequest request;
        request.url = *url;
        request.timeoutSeconds = kPublicIPv4Timeout;
        sharedSession_.start(std::move(request),
                             [this, bases, index, completion = std::move(completion)](
                                 Result<HttpResponse> result) mutable {
                                 // A 200 without a valid IPv4 "ip", for example "2001:db8::1", is
                                 // treated like a failure and moves on to the next base.
                                 if (result && result.value().status == 200) {
                                     auto reply = object(result.value().body);
                                     auto ip = reply ? jsonString(*reply, "ip") : std::nullopt;
                                     if (ip && isIPv4(*ip)) return completion(*ip);
                                 }
                                 tryPublicIPv4(bases, index + 1, std::move(completion));
                             });
        // The completion now belongs to the request's callback, so the loop must not go on.
        return;
    }
    // Reached when the list is empty or used up.
    completion(std::nullopt);
}

void APIEndpoints::sendEventWithUserId(std::int64_t userId, std::int64_t serverId,
                                       const std::string& type, std::optional<std::string> details,
                                       std::optional<Json> data, const std::string& traceId,
                                       std::optional<std::int64_t> seq) {
    // The arguments are captured by value because the work may run after this call has returned.
    client_.mainQueue().runOrPost([this, userId, serverId, type, details = std::move(details),
                                   data = std::move(data), traceId, seq] {
        // The device fields come first, so a key set below replaces a device field of the same
        // name.
        Json body = identity_.deviceInfoDict();
        if (userId > 0) body["user_id"] = userId;
        if (serverId > 0) body["server_id"] = serverId;
        if (!type.empty()) body["event_type"] = type;
        if (details) body["details"] = *details;
        if (!traceId.empty()) body["trace_id"] = traceId;
        if (seq) body["seq"] = *seq;
        // The data is serialised once on its own, so that a bad value costs only this key; inside
        // the body it would make the whole event fail below.
        if (data && data->is_object() && serializeJson(*data)) body["data"] = *data;
        auto text = serializeJson(body);
        if (!text) return;  // nothing to report with: events are best effort
        // The reply and any error are dropped.
        client_.apiRequestWithEndpoint("/event", "POST", std::move(*text), {}, kEventTimeout,
                                       [](Result<HttpResponse>) {});
    });
}

void APIEndpoints::sendEventWithUserId(std::int64_t userId, std::int64_t serverId,
                                       std::optional<std::string> details) {
    // The empty type and trace and the absent data and seq leave out their keys: user 7, server 0
    // and details "x" send the device fields, "user_id" and "details".
    sendEventWithUserId(userId, serverId, "", std::move(details), std::nullopt, "", std::nullopt);
}

}  // namespace kova
