// Session and document operations: login and refresh, identity and directory, web token.
#include "api/APIEndpoints.h"

#include "api/APIReplies.h"
#include "core/Localization.h"

namespace kova {

using namespace api_replies;

namespace {

// Idle seconds for each route, not for the whole race. With the default timing a third route
// starts at 6 seconds, so a login met by silence everywhere takes about 21 seconds to fail.
constexpr double kLoginTimeout = 15;
constexpr double kCertTimeout = 15;
constexpr double kDirectoryTimeout = 10;
constexpr double kWebTokenTimeout = 10;

// Turns the race's outcome into a login reply or an error, and stores the account number on the
// client as a side effect. It therefore has to run on the main queue, where the client's
// completions arrive.
Result<LoginReply> loginResult(APIClient& client, const Result<HttpResponse>& result) {
    if (!result) return APIClient::errorWithCode(-1, L("Unable to connect to server."));
    const HttpResponse& response = result.value();
    // Both statuses become code 401, so callers have a single code to test for rejected
    // credentials. A refresh comes through here too and gets the same code and message.
    if (response.status == 401 || response.status == 403) {
        return APIClient::errorWithCode(401, L("Invalid email or password"));
    }
    // Only statuses below 500 get this far, since the client treats the rest as failed routes.
    // Other success codes, such as 204, are errors here as well.
    if (response.status != 200) {
        return APIClient::errorWithCode(response.status, httpStatusText(response.status));
    }
    auto reply = object(response.body);
    auto token = reply ? jsonString(*reply, "auth_token") : std::nullopt;
    if (!token) return APIClient::errorWithCode(0, L("Invalid server response"));
    // The number is optional: a reply without a numeric "id" still signs in, and the client keeps
    // the account number it had.
    if (const Json* id = jsonMember(*reply, "id"); id && id->is_number()) {
        if (auto userId = jsonInteger(*reply, "id")) client.setUserId(*userId);
    }
    return LoginReply{*token, jsonString(*reply, "name"), jsonString(*reply, "email")};
}

}  // namespace

// For the token "abc" the field reads "x-auth-token: Bearer abc".
HttpHeaders authHeaders(const std::string& token) {
    return HttpHeaders{{"x-auth-token", format("Bearer %s", token.c_str())}};
}

APIEndpoints::APIEndpoints(APIClient& client, DeviceIdentity& identity,
                           HttpTransport& sharedSession)
    : client_(client), identity_(identity), sharedSession_(sharedSession) {}

void APIEndpoints::loginWithEmail(const std::string& email, const std::string& password,
                                  LoginCompletion completion) {
    // The device fields come from the user defaults, which live on the main queue.
    client_.mainQueue().runOrPost(
        [this, email, password, completion = std::move(completion)]() mutable {
            Json body = identity_.deviceInfoDict();
            body["email"] = email;
            body["password"] = password;
            loginWithBody(std::move(body), std::move(completion));
        });
}

void APIEndpoints::refreshSessionWithToken(const std::string& token, LoginCompletion completion) {
    client_.mainQueue().runOrPost([this, token, completion = std::move(completion)]() mutable {
        Json body = identity_.deviceInfoDict();
        body["auth_token"] = token;
        loginWithBody(std::move(body), std::move(completion));
    });
}

// The shared end of sign-in and refresh, which differ only in the fields they add to the device
// information. Both post to "/login" and have the reply read by loginResult.
void APIEndpoints::loginWithBody(Json body, LoginCompletion completion) {
    auto text = serializeJson(body);
    if (!text) {
        // A body that cannot be serialized is reported through the queue, so the completion does
        // not run inside this call.
        completeLater(client_.mainQueue(), [completion = std::move(completion)] {
            completion(APIClient::errorWithCode(0, L("Failed to create request")));
        });
        return;
    }
    client_.apiRequestWithEndpoint(
        "/login", "POST", std::move(*text), {}, kLoginTimeout,
        [client = &client_, completion = std::move(completion)](Result<HttpResponse> result) {
            completion(loginResult(*client, result));
        });
}

void APIEndpoints::fetchCertWithToken(const std::string& token, TextCompletion completion) {
    fetchEndpoint("/cert", token, kCertTimeout, std::move(completion));
}

void APIEndpoints::fetchDirectoryWithToken(const std::string& token, bool all,
                                           TextCompletion completion) {
    // The query travels as part of the endpoint text; apiURLForBase puts the base and "/api" in
    // front and leaves it as it is.
    fetchEndpoint(all ? "/directory?all=1" : "/directory", token, kDirectoryTimeout,
                  std::move(completion));
}

// Fetches a document as text and passes it on unparsed; the checks cover only the status,
// emptiness and encoding. A failed race gives -1, a rejected session 401, any other status but 200
// its own number, and an unusable body 0.
void APIEndpoints::fetchEndpoint(const std::string& endpoint, const std::string& token,
                                 double timeout, TextCompletion completion) {
    client_.apiRequestWithEndpoint(
        endpoint, "GET", std::nullopt, authHeaders(token), timeout,
        [completion = std::move(completion)](Result<HttpResponse> result) {
            if (!result) {
                return completion(APIClient::errorWithCode(-1, L("Unable to connect to server.")));
            }
            const HttpResponse& response = result.value();
            if (response.status == 401 || response.status == 403) {
                return completion(
                    APIClient::errorWithCode(401, L("Session expired, please login again")));
            }
            if (response.status != 200) {
                return completion(
                    APIClient::errorWithCode(response.status, httpStatusText(response.status)));
            }
            if (response.body.empty() || !isUtf8(response.body)) {
                return completion(APIClient::errorWithCode(0, L("Invalid server response")));
            }
            completion(response.body);
        });
}

// Exchanges the session token for a web token. Unlike in fetchEndpoint, a 403 is not turned into
// 401: each status other than 200 keeps its number and shares one general message.
void APIEndpoints::requestWebTokenWithToken(const std::string& token, TextCompletion completion) {
    HttpHeaders headers = authHeaders(token);
    headers.set("Content-Type", "application/json");
    client_.apiRequestWithEndpoint(
        "/web-token", "POST", std::string("{}"), std::move(headers), kWebTokenTimeout,
        [completion = std::move(completion)](Result<HttpResponse> result) {
            if (!result) {
                return completion(APIClient::errorWithCode(-1, L("Unable to connect to server.")));
            }
            const HttpResponse& response = result.value();
            if (response.status != 200) {
                return completion(
                    APIClient::errorWithCode(response.status, L("Server error, please try again")));
            }
            auto reply = object(response.body);
            // A body that is not a JSON object and an object without a "web_token" string both end
            // as none, so one check covers them.
            auto webToken = reply ? jsonString(*reply, "web_token") : std::nullopt;
            if (!webToken) {
                return completion(APIClient::errorWithCode(0, L("Invalid server response")));
            }
            completion(*webToken);
        });
}

}  // namespace kova
