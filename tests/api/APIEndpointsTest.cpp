// Every operation's reply table against the development backend: real status codes and
// bodies on the wire (injected per path), real routes, the client's error texts.
#include <set>

#include "tests/api/DevBackendClientFixture.h"
#include "tests/api/LoopbackPeers.h"

namespace kova {
namespace {

using devbackend::Fault;
using test::DevBackendClientFixture;

// An injected answer for one request.
Fault answer(int status, std::optional<std::string> body = std::nullopt) {
    Fault fault;
    fault.status = status;
    // An empty string is a body of its own and differs from no body: answer(200, "") tests an
    // empty reply, while answer(401) leaves the body unset.
    fault.body = std::move(body);
    // One use per fault, so the plain request that follows a table gets the backend's real answer
    // without any clearing.
    fault.times = 1;
    return fault;
}

// Sets neither status nor body. The rows that use it expect code 0, as for a reply that parses but
// has the wrong shape.
Fault garbled() {
    Fault fault;
    fault.malformed = true;
    fault.times = 1;
    return fault;
}

// The fault goes in; the code and message are what the client must report. Across the tables the
// code is an HTTP status, 0 for a reply that cannot be used, or -1 when no base gave a usable
// answer.
struct ErrorRow {
    const char* name;
    Fault fault;
    long code;
    const char* message;
};

// The domain is the same for HTTP errors, unusable replies and connection failures, so callers can
// tell them apart by code and message alone.
void expectError(const Error& error, long code, const std::string& message) {
    EXPECT_EQ(error.domain, kAPIClientErrorDomain);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
}

// A body that is not JSON turns into a null value, so the caller's field comparison fails with a
// readable message instead of the test stopping here.
Json bodyOf(const devbackend::RecordedRequest& request) {
    return parseJson(request.body).value_or(Json());
}

// Adds nothing to the fixture but the suite's name. The cases share one pattern: set a fault for a
// path, start the operation with a completion that fills an empty optional, wait until it is
// filled, then check the result and the request the backend recorded. The optional is declared
// anew for each call, so an earlier reply cannot end the wait.
class APIEndpointsTest : public DevBackendClientFixture {};

TEST_F(APIEndpointsTest, LoginRepliesMapToSessionOrError) {
    // A 403 is reported as 401, so refused credentials have one code, while a status without its
    // own text, such as 418, keeps its number. A 200 is no success by itself: a token of the wrong
    // type or an array at the top gives code 0. A 502 counts as a failed base, and with no other
    // base to try the result is -1.
    const ErrorRow rows[] = {
        {"401", answer(401), 401, "Invalid email or password"},
        {"403", answer(403), 401, "Invalid email or password"},
        {"418", answer(418), 418, "HTTP 418"},
        {"numeric auth_token", answer(200, R"({"auth_token": 5})"), 0, "Invalid server response"},
        {"array", answer(200, "[1]"), 0, "Invalid server response"},
        {"garbled", garbled(), 0, "Invalid server response"},
        {"5xx on the only route", answer(502), -1, "Unable to connect to server."},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        backend->setFault("/api/login", row.fault);
        std::optional<Result<LoginReply>> reply;
        endpoints->loginWithEmail(kEmail, kPassword, into(reply));
        ASSERT_TRUE(await(reply));
        ASSERT_FALSE(reply->ok());
        expectError(reply->error(), row.code, row.message);
    }
    // None of the failed logins may leave a user behind, not even those answered with 200. The id
    // stays 0 until the good login below sets it to 7.
    EXPECT_EQ(client->userId(), 0);

    std::optional<Result<LoginReply>> login;
    endpoints->loginWithEmail(kEmail, kPassword, into(login));
    ASSERT_TRUE(await(login));
    ASSERT_TRUE(login->ok()) << login->error().message;
    EXPECT_FALSE(login->value().token.empty());
    EXPECT_EQ(login->value().name, "Ann");
    EXPECT_EQ(login->value().email, kEmail);
    EXPECT_EQ(client->userId(), 7);
    // The error rows above were recorded on this path too, so the last request is the one that
    // belongs to the good login.
    Json sent = bodyOf(backend->requestsTo("/api/login").back());
    EXPECT_EQ(sent["email"], kEmail);
    EXPECT_EQ(sent["password"], kPassword);
    EXPECT_EQ(sent["device_id"], identity.deviceId());

    // A refresh sends the token in the body on the same path.
    std::optional<Result<LoginReply>> refreshed;
    endpoints->refreshSessionWithToken(login->value().token, into(refreshed));
    ASSERT_TRUE(await(refreshed));
    ASSERT_TRUE(refreshed->ok());
    Json refreshBody = bodyOf(backend->requestsTo("/api/login").back());
    EXPECT_EQ(refreshBody["auth_token"], login->value().token);
    EXPECT_FALSE(refreshBody.contains("password"));
    EXPECT_EQ(backend->requestsTo("/api/login").back().header("Content-Type"), "application/json");
}

TEST_F(APIEndpointsTest, LoginBodyThatCannotBeEncodedIsNeverSent) {
    std::optional<Result<LoginReply>> reply;
    // These bytes are not UTF-8 and cannot go into a JSON string. The failure arrives through the
    // completion like any other error, so a caller needs no second error path, and the empty
    // request list shows that it happened before sending.
    endpoints->loginWithEmail(kEmail, "\xff\xfe", into(reply));
    ASSERT_TRUE(await(reply));
    expectError(reply->error(), 0, "Failed to create request");
    EXPECT_TRUE(backend->requestsTo("/api/login").empty());
}

TEST_F(APIEndpointsTest, CertAndDirectoryRepliesMapToTextOrError) {
    // The same statuses read differently than at login: 401 and 403 both become 401 but speak of
    // an expired session, since a token was sent and not a password. An empty text is an error
    // even with status 200.
    const ErrorRow rows[] = {
        {"empty body", answer(200, ""), 0, "Invalid server response"},
        {"not UTF-8", answer(200, "\xff\xfe"), 0, "Invalid server response"},
        {"401", answer(401), 401, "Session expired, please login again"},
        {"403", answer(403), 401, "Session expired, please login again"},
        {"404", answer(404), 404, "HTTP 404"},
        {"5xx on the only route", answer(503), -1, "Unable to connect to server."},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        backend->setFault("/api/cert", row.fault);
        std::optional<Result<std::string>> text;
        endpoints->fetchCertWithToken(token, into(text));
        ASSERT_TRUE(await(text));
        ASSERT_FALSE(text->ok());
        expectError(text->error(), row.code, row.message);
    }

    std::optional<Result<std::string>> cert;
    endpoints->fetchCertWithToken(token, into(cert));
    ASSERT_TRUE(await(cert));
    ASSERT_TRUE(cert->ok());
    EXPECT_TRUE(cert->value().starts_with("KVEN"));
    // The token travels in x-auth-token, with the "Bearer " prefix as part of the value.
    EXPECT_EQ(backend->requestsTo("/api/cert").back().header("x-auth-token"), "Bearer " + token);

    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "all servers" : "public servers");
        std::optional<Result<std::string>> directory;
        endpoints->fetchDirectoryWithToken(token, all, into(directory));
        ASSERT_TRUE(await(directory));
        ASSERT_TRUE(directory->ok());
        // The public list is asked for by leaving the query out altogether, not by sending all=0.
        EXPECT_EQ(backend->requestsTo("/api/directory").back().query, all ? "all=1" : "");
    }
}

TEST_F(APIEndpointsTest, WebTokenRepliesMapToTokenOrError) {
    // Here 401 and 404 keep their own codes but share one text, so a 401 does not tell the user to
    // log in again as it does for the certificate. The 5xx row still gets the connection text and
    // -1.
    const ErrorRow rows[] = {
        {"404", answer(404), 404, "Server error, please try again"},
        {"401", answer(401), 401, "Server error, please try again"},
        {"object without token", answer(200, "{}"), 0, "Invalid server response"},
        {"5xx on the only route", answer(500), -1, "Unable to connect to server."},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        backend->setFault("/api/web-token", row.fault);
        std::optional<Result<std::string>> webToken;
        endpoints->requestWebTokenWithToken(token, into(webToken));
        ASSERT_TRUE(await(webToken));
        ASSERT_FALSE(webToken->ok());
        expectError(webToken->error(), row.code, row.message);
    }
    std::optional<Result<std::string>> webToken;
    endpoints->requestWebTokenWithToken(token, into(webToken));
    ASSERT_TRUE(await(webToken));
    ASSERT_TRUE(webToken->ok());
    EXPECT_FALSE(webToken->value().empty());
    const auto sent = backend->requestsTo("/api/web-token").back();
    // The request carries an empty JSON object and so has a content type, unlike the verify
    // request further down, which has neither.
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("x-auth-token"), "Bearer " + token);
}

TEST_F(APIEndpointsTest, GeoAndVersionsRepliesMapToObjectOrError) {
    // ErrorRow has no path, and this table mixes two operations, so each row names the path to
    // disturb and thereby the call to make.
    struct Row {
        const char* name;
        const char* path;
        Fault fault;
        long code;
        const char* message;
    };
    // The 502 row shows the transport's own text, "All API URLs unreachable", where login,
    // certificate and web token replace it with "Unable to connect to server."; the code is -1 in
    // both cases. For an unusable reply the text names the operation, geo or versions.
    const Row rows[] = {
        {"geo 5xx: the race's own error", "/api/geo", answer(502), -1, "All API URLs unreachable"},
        {"geo 404", "/api/geo", answer(404), 404, "HTTP 404"},
        {"geo not an object", "/api/geo", answer(200, "[]"), 0, "invalid geo response"},
        {"versions garbled", "/api/versions", garbled(), 0, "invalid versions response"},
        {"versions 410", "/api/versions", answer(410), 410, "HTTP 410"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        backend->setFault(row.path, row.fault);
        std::optional<Result<Json>> reply;
        // The conversion to std::string makes this compare text; two plain char pointers would be
        // compared by address.
        if (std::string(row.path) == "/api/geo") {
            endpoints->fetchGeoWithCompletion(into(reply));
        } else {
            endpoints->fetchVersionsWithCompletion(into(reply));
        }
        ASSERT_TRUE(await(reply));
        ASSERT_FALSE(reply->ok());
        expectError(reply->error(), row.code, row.message);
    }
    std::optional<Result<Json>> geo;
    endpoints->fetchGeoWithCompletion(into(geo));
    ASSERT_TRUE(await(geo));
    ASSERT_TRUE(geo->ok());
    EXPECT_EQ(geo->value()["ip"], "127.0.0.1");
    // Geo is asked without the token, so it works before a login.
    EXPECT_FALSE(backend->requestsTo("/api/geo").back().header("x-auth-token"));

    std::optional<Result<Json>> versions;
    endpoints->fetchVersionsWithCompletion(into(versions));
    ASSERT_TRUE(await(versions));
    ASSERT_TRUE(versions->ok());
    EXPECT_TRUE(versions->value().contains("linux"));
}

TEST_F(APIEndpointsTest, RegistrationSendsOnlyGivenFieldsAndPassesErrorsOn) {
    struct Row {
        const char* name;
        std::string serverName;
        long port;
        std::string publicIP;
        Json expectedBody;
    };
    const Row rows[] = {
        {"port 0 and no address: the name alone", "Den", 0, "", Json{{"name", "Den"}}},
        {"no name: the default name", "", 4000, "127.0.0.9",
         Json{{"name", "My Home Computer"}, {"port", 4000}, {"public_ip", "127.0.0.9"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Result<Json>> reply;
        endpoints->registerHomeServerWithToken(token, row.serverName, row.port, row.publicIP,
                                               into(reply));
        ASSERT_TRUE(await(reply));
        ASSERT_TRUE(reply->ok()) << reply->error().message;
        EXPECT_TRUE(reply->value()["server_id"].is_number_integer());
        // Compares the whole object, so a key sent with an empty or zero value would fail here
        // too.
        EXPECT_EQ(bodyOf(backend->requestsTo("/api/personal-servers/home").back()),
                  row.expectedBody);
    }

    // The text is picked in steps: the reply's "error" string if there is one, as for the 409;
    // otherwise "HTTP" and the status, as for the 400 whose body is not JSON. A 503 never gets
    // that far and keeps the transport's error.
    const ErrorRow errors[] = {
        {"the server's own text", answer(409, R"({"error":"already registered"})"), 409,
         "already registered"},
        {"no text", answer(400, "nope"), 400, "HTTP 400"},
        {"5xx: the transport error unchanged", answer(503), -1, "All API URLs unreachable"},
    };
    for (const ErrorRow& row : errors) {
        SCOPED_TRACE(row.name);
        backend->setFault("/api/personal-servers/home", row.fault);
        std::optional<Result<Json>> reply;
        endpoints->registerHomeServerWithToken(token, "Den", 0, "", into(reply));
        ASSERT_TRUE(await(reply));
        ASSERT_FALSE(reply->ok());
        expectError(reply->error(), row.code, row.message);
    }
}

TEST_F(APIEndpointsTest, PersonalServerStateOperations) {
    // Registers the one server that the rest of this case works on. The steps below share its id
    // and change its state, so their order matters.
    std::optional<Result<Json>> registered;
    endpoints->registerHomeServerWithToken(token, "Den", 0, "", into(registered));
    ASSERT_TRUE(await(registered));
    const std::int64_t id = registered->value()["server_id"];
    const std::string path = "/api/personal-servers/" + std::to_string(id);

    struct VerifyRow {
        const char* name;
        Json reply;
        std::optional<Fault> fault;
        bool checked, reachable;
        double latency;
    };
    // The first row contradicts itself on purpose: reachable without checked must be reported as
    // not reachable. A latency of -1 stands for no measurement, and a failed request gives the
    // same verdict as an unchecked one: false, false, -1.
    const VerifyRow verifyRows[] = {
        {"unchecked never reachable",
         Json{{"checked", false}, {"reachable", true}},
         {},
         false,
         false,
         -1},
        {"checked and reached",
         Json{{"checked", true}, {"reachable", true}, {"rtt_ms", 12.5}},
         {},
         true,
         true,
         12.5},
        {"checked, not reached",
         Json{{"checked", true}, {"reachable", false}},
         {},
         true,
         false,
         -1},
        {"server error", Json::object(), answer(500), false, false, -1},
    };
    for (const VerifyRow& row : verifyRows) {
        SCOPED_TRACE(row.name);
        backend->setVerifyOutcome(row.reply);
        if (row.fault) backend->setFault(path + "/verify", *row.fault);
        std::optional<std::tuple<bool, bool, double>> verdict;
        // The lambda writes to a local of this iteration by reference, so the wait below has to
        // end before the iteration does. The check inside catches a completion that runs a second
        // time in that span.
        endpoints->verifyHomeServer(id, token, [&](bool checked, bool reachable, double latency) {
            EXPECT_FALSE(verdict.has_value());
            verdict.emplace(checked, reachable, latency);
        });
        ASSERT_TRUE(await(verdict));
        // Comparing doubles for equality works here because 12.5 has an exact binary form and is
        // expected back unchanged.
        EXPECT_EQ(*verdict, std::make_tuple(row.checked, row.reachable, row.latency));
    }
    // No body is sent, and therefore no content type either.
    EXPECT_EQ(backend->requestsTo(path + "/verify").back().body, "");
    EXPECT_FALSE(backend->requestsTo(path + "/verify").back().header("Content-Type"));

    std::optional<std::pair<bool, std::optional<std::string>>> online;
    endpoints->onlineHomeServer(id, token, 4443, "", [&](bool ok, std::optional<std::string> ip) {
        online.emplace(ok, std::move(ip));
    });
    ASSERT_TRUE(await(online));
    EXPECT_TRUE(online->first);
    EXPECT_EQ(online->second, "127.0.0.1");
    // The address was passed as an empty string and is left out of the request, yet the completion
    // above still hands one back.
    EXPECT_EQ(bodyOf(backend->requestsTo(path + "/online").back()), (Json{{"port", 4443}}));

    struct StateRow {
        const char* name;
        std::function<void(SuccessCompletion)> run;
        bool success;
    };
    // The rows run in order against the same server. Rename and offline need it to exist,
    // deregister removes it, and "gone" then repeats the offline call that worked two rows earlier
    // and must fail. Moving a row changes what the later ones test.
    const StateRow stateRows[] = {
        {"rename", [&](SuccessCompletion c) { endpoints->renameHomeServer(id, "Attic", token, c); },
         true},
        {"offline", [&](SuccessCompletion c) { endpoints->offlineHomeServer(id, token, c); }, true},
        {"deregister", [&](SuccessCompletion c) { endpoints->deregisterHomeServer(id, token, c); },
         true},
        {"gone", [&](SuccessCompletion c) { endpoints->offlineHomeServer(id, token, c); }, false},
        {"unknown token",
         [&](SuccessCompletion c) { endpoints->renameHomeServer(id, "x", "nobody", c); }, false},
    };
    for (const StateRow& row : stateRows) {
        SCOPED_TRACE(row.name);
        std::optional<bool> success;
        row.run(into(success));
        ASSERT_TRUE(await(success));
        EXPECT_EQ(*success, row.success);
    }
    // Asks the backend itself, so a deregister that merely reported success would be noticed.
    EXPECT_TRUE(backend->personalServers().empty());
}

TEST_F(APIEndpointsTest, EventsLeaveOutOptionalKeys) {
    endpoints->sendEventWithUserId(0, 0, std::nullopt);
    endpoints->sendEventWithUserId(7, 3, "connected", "via udp", Json{{"rtt", 20}}, "T1", 2);
    // Everything here counts as not given: ids of -1, empty strings, and data that is an array
    // instead of an object. The event must end up with the same keys as the first one, whose ids
    // are 0.
    endpoints->sendEventWithUserId(-1, -1, "", std::nullopt, Json::array({1}), "", std::nullopt);
    // Events have no completion to wait for, so the test runs the queue until the backend has
    // received three, for at most 20 seconds.
    ASSERT_TRUE(
        queue.runUntil([&] { return backend->events().size() == 3; }, std::chrono::seconds(20)));
    auto keys = [](const Json& event) {
        std::set<std::string> names;
        for (const auto& [key, value] : event.items()) names.insert(key);
        return names;
    };
    const std::set<std::string> device = {"device_id", "app_version", "os_version"};
    std::vector<std::set<std::string>> seen;
    for (const Json& event : backend->events()) seen.push_back(keys(event));
    // The full event has ten keys: the three device keys that are sent with every event here, and
    // the seven optional ones.
    std::set<std::string> full = device;
    full.insert({"user_id", "server_id", "event_type", "details", "trace_id", "seq", "data"});
    // Events race independently, so their order of arrival is not fixed.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), device), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), full), 1);
    for (const auto& request : backend->requestsTo("/api/event")) {
        EXPECT_FALSE(request.header("x-auth-token"));
    }
}

TEST_F(APIEndpointsTest, PublicIPv4AsksOnlyIPv4LiteralBasesOneAfterAnother) {
    test::RefusingPort refusing;
    // This base leads to the same backend, but by host name. If it were asked, the backend would
    // record the request, which is what the counts below rely on.
    const std::string named = "http://localhost:" + std::to_string(backend->port());
    useBases({named, refusing.base(), backend->baseUrl()});
    // Two levels: the outer optional tells whether the completion has run, the inner one whether
    // an address was found. With a single level, "no address" would look like "still waiting".
    std::optional<std::optional<std::string>> address;
    endpoints->fetchPublicIPv4WithCompletion(into(address));
    ASSERT_TRUE(await(address));
    EXPECT_EQ(*address, "127.0.0.1");
    // One request in all: the named base was skipped, the refusing port could not answer, and the
    // third base did. Asking the named base as well would make it two.
    ASSERT_EQ(backend->requestsTo("/api/geo").size(), 1u);
    const auto sent = backend->requestsTo("/api/geo").front();
    EXPECT_FALSE(sent.header("x-auth-token"));
    EXPECT_FALSE(sent.header("User-Agent"));

    // With just the named base left there is nobody to ask. The completion still runs, with no
    // address, and the count stays at 1 because nothing was sent.
    useBases({named});
    std::optional<std::optional<std::string>> none;
    endpoints->fetchPublicIPv4WithCompletion(into(none));
    ASSERT_TRUE(await(none));
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(backend->requestsTo("/api/geo").size(), 1u);
}

}  // namespace
}  // namespace kova
