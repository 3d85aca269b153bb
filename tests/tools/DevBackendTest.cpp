/*
 * Exercises the development backend's API end to end: login, session checks, the scrambled
 * identity and directory, events, planned faults, personal servers and their limit. Each fixture
 * test gets a fresh backend in its own process, talks to it over HTTP and also reads or changes
 * its state directly, so what a client is told can be compared with what was stored. Steps within
 * a test build on each other, since tokens, server ids and fault counts carry over from one
 * request to the next. Certificates and the Diffie-Hellman parameters are checked with OpenSSL.
 */
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/Json.h"
#include "discovery/Kven.h"
#include "tests/tools/DevBackendFixture.h"
#include "tools/kova-devbackend/Ffdhe2048.h"

using kova::Json;
using kova::test::DevBackendFixture;

namespace {

// A failed request and a body that does not parse both give a null Json, so the caller's
// comparison fails instead of a missing result being read.
Json bodyJson(const httplib::Result& result) {
    if (!result) return Json();
    return kova::parseJson(result->body).value_or(Json());
}

// Gives an owned certificate, or null when the text holds none; the deleter is not run for null.
std::unique_ptr<X509, decltype(&X509_free)> readCert(const std::string& pem) {
    // The BIO reads straight from pem's memory without copying it, so pem has to live until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return {cert, X509_free};
}

std::string commonName(X509* cert) {
    char name[256] = {};
    // The result is not checked: without a common name the zeroed buffer stays empty and "" is
    // returned. A name longer than 255 bytes is cut.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
}

// Tells whether the key in caPem made the signature on certPem. Dates, names and the rest of a
// chain are not looked at.
bool signedBy(const std::string& certPem, const std::string& caPem) {
    auto cert = readCert(certPem);
    auto ca = readCert(caPem);
    if (!cert || !ca) return false;
    // The key is borrowed from ca, so it is not freed here and is valid only while ca lives.
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    // X509_verify answers 1 for a match, 0 for a mismatch and a negative number on error, so
    // anything but 1 counts as not signed.
    return caKey != nullptr && X509_verify(cert.get(), caKey) == 1;
}

}  // namespace

TEST_F(DevBackendFixture, LoginAndRefreshAnswerTokensOnlyForValidCredentials) {
    auto login = client->Post("/api/login", Json{{"email", kEmail}, {"password", kPassword}}.dump(),
                              "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    Json reply = bodyJson(login);
    ASSERT_TRUE(reply["auth_token"].is_string());
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["name"], "Ann");

    struct Row {
        const char* name;
        Json body;
        int status;
    };
    // A wrong password and an unknown account get the same 401. The refresh row needs the token
    // from the login above, which must still be live.
    const Row rows[] = {
        {"wrong password", {{"email", kEmail}, {"password", "nope"}}, 401},
        {"unknown account", {{"email", "x@kova.test"}, {"password", kPassword}}, 401},
        {"refresh with a live token", {{"auth_token", reply["auth_token"]}}, 200},
        {"refresh with an unknown token", {{"auth_token", "0123"}}, 401},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = client->Post("/api/login", row.body.dump(), "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, row.status);
    }
}

TEST_F(DevBackendFixture, SessionEndpointsRequireBearerToken) {
    // The backend hands out a session directly, so this test does not depend on the login route.
    std::string token = backend->sessionFor(kEmail).value();
    struct Auth {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    // The header has to be the word Bearer, a space and a live token; even the valid token is
    // refused without the scheme.
    const Auth auths[] = {
        {"no header", {}, 401},
        {"token without scheme", {{"x-auth-token", token}}, 401},
        {"unknown token", {{"x-auth-token", "Bearer 00ff"}}, 401},
        {"valid session", {{"x-auth-token", "Bearer " + token}}, 200},
    };
    for (const Auth& auth : auths) {
        SCOPED_TRACE(auth.name);
        EXPECT_EQ(client->Get("/api/cert", auth.headers)->status, auth.status);
        EXPECT_EQ(client->Get("/api/directory", auth.headers)->status, auth.status);
        EXPECT_EQ(client->Post("/api/web-token", auth.headers, "{}", "application/json")->status,
                  auth.status);
        EXPECT_EQ(client
                      ->Post("/bypass/submit", auth.headers,
                             R"({"domain":"example.com","list":"black"})", "application/json")
                      ->status,
                  auth.status);
    }
    // The loop submitted the domain four times, three of them with a 401. A count of one shows
    // that a refused request stored nothing.
    EXPECT_EQ(backend->submittedDomains().size(), 1u);
}

TEST_F(DevBackendFixture, CertIsScrambledIdentityWithCertificatesFromOneAuthority) {
    auto result = client->Get("/api/cert", bearer());
    ASSERT_TRUE(result);
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    ASSERT_EQ(result->body.rfind("KVEN", 0), 0u);
    auto identity = kova::kova_decryptAndParseDict(result->body);
    ASSERT_TRUE(identity);
    for (const char* key : {"template", "ca", "cert", "key", "tls_crypt"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE((*identity)[key].is_string());
    }
    EXPECT_EQ((*identity)["ca"], backend->caPem());
    // Comparing the authority is not enough: the certificate's signature must also verify with
    // that authority's key, and its common name must be the account's name.
    EXPECT_TRUE(signedBy((*identity)["cert"], backend->caPem()));
    auto cert = readCert((*identity)["cert"]);
    ASSERT_TRUE(cert);
    EXPECT_EQ(commonName(cert.get()), "Ann");
    EXPECT_EQ((*identity)["tls_crypt"].get<std::string>().rfind(
                  "-----BEGIN OpenVPN Static key V1-----\n", 0),
              0u);
}

TEST_F(DevBackendFixture, DirectoryShowsCallerAndTestingServersOnlyWhenAllAsked) {
    struct Row {
        const char* path;
        size_t servers;
    };
    // The fixture has two servers and marks the second as testing, so the plain request lists one
    // and ?all=1 lists both.
    for (const Row& row : {Row{"/api/directory", 1}, Row{"/api/directory?all=1", 2}}) {
        SCOPED_TRACE(row.path);
        auto result = client->Get(row.path, bearer());
        ASSERT_TRUE(result);
        auto directory = kova::kova_decryptAndParseDict(result->body);
        ASSERT_TRUE(directory);
        // This is the caller's address as the backend sees it, loopback because the client
        // connects to 127.0.0.1.
        EXPECT_EQ((*directory)["client_ip"], "127.0.0.1");
        ASSERT_EQ((*directory)["servers"].size(), row.servers);
        for (const Json& server : (*directory)["servers"]) {
            EXPECT_EQ(server["host"], "127.0.0.1");
            // The mark stays out of the reply even when the testing server itself is listed.
            EXPECT_FALSE(server.contains("testing"));
        }
    }
}

TEST_F(DevBackendFixture, GeoEventsAndVersionsNeedNoSession) {
    Json geo = bodyJson(client->Get("/api/geo"));
    EXPECT_EQ(geo["ip"], "127.0.0.1");
    EXPECT_EQ(geo["country_code"], "US");

    Json event = {{"device_id", "M0123456789ABCDE"}, {"event_type", "connected"}};
    EXPECT_EQ(client->Post("/api/event", event.dump(), "application/json")->status, 200);
    ASSERT_EQ(backend->events().size(), 1u);
    // A body that is valid JSON is kept as that JSON value, not as a string of its text.
    EXPECT_EQ(backend->events()[0], event);
    EXPECT_EQ(bodyJson(client->Get("/debug/events")), Json::array({event}));

    // The new answer takes effect on the running backend, with no restart between the two calls.
    backend->setVersions(Json{{"linux", {{"version", "9.9.9"}}}});
    EXPECT_EQ(bodyJson(client->Get("/api/versions"))["linux"]["version"], "9.9.9");
}

TEST_F(DevBackendFixture, FaultsAnswerInsteadOfTheEndpointForTheirCount) {
    // The count is used up by the first request, so the second reaches the real endpoint.
    backend->setFault("/api/geo", {.status = 503, .times = 1});
    EXPECT_EQ(client->Get("/api/geo")->status, 503);
    EXPECT_EQ(client->Get("/api/geo")->status, 200);

    // A malformed fault keeps status 200 and spoils only the body, so a client has to notice it by
    // parsing. The two loop rounds use up the count and the request after them parses again.
    backend->setFault("/api/versions", {.malformed = true, .times = 2});
    for (int i = 0; i < 2; ++i) {
        auto result = client->Get("/api/versions");
        EXPECT_EQ(result->status, 200);
        EXPECT_FALSE(kova::parseJson(result->body));
    }
    EXPECT_TRUE(kova::parseJson(client->Get("/api/versions")->body));

    // Faults planned by another process through the control endpoint, for every path.
    ASSERT_EQ(
        client->Post("/debug/faults", R"({"path":"*","status":418})", "application/json")->status,
        200);
    // No count was given, so the fault outlasts one request and applies to different paths until
    // it is deleted.
    EXPECT_EQ(client->Get("/api/geo")->status, 418);
    EXPECT_EQ(client->Post("/api/login", "{}", "application/json")->status, 418);
    // The control route must not fall under "*" itself, or a fault without a count could not be
    // cleared this way.
    EXPECT_EQ(client->Delete("/debug/faults")->status, 200);
    EXPECT_EQ(client->Get("/api/geo")->status, 200);

    // With only a delay and no status, the endpoint's usual answer still arrives, just later.
    backend->setFault("/api/geo", {.delayMs = 20, .times = 1});
    EXPECT_EQ(bodyJson(client->Get("/api/geo"))["ip"], "127.0.0.1");
}

TEST_F(DevBackendFixture, PersonalServersBelongToTheirOwner) {
    auto registered = client->Post("/api/personal-servers/home", bearer(), R"({"name":"Den"})",
                                   "application/json");
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200);
    Json reply = bodyJson(registered);
    // The backend assigns the id, and every later path in this test is built from it.
    long long id = reply["server_id"];
    // The request named no port, so this is the one the backend fills in.
    EXPECT_EQ(reply["port"], 1194);
    EXPECT_NE(reply["config"].get<std::string>().find("server 10.8.0.0 255.255.255.0"),
              std::string::npos);
    EXPECT_EQ(reply["pki"]["dh"], std::string(kova::devbackend::kFfdhe2048Pem));
    EXPECT_TRUE(signedBy(reply["pki"]["cert"], reply["pki"]["ca"]));
    for (const char* key : {"key", "taKey"}) EXPECT_TRUE(reply["pki"][key].is_string()) << key;

    std::string base = "/api/personal-servers/" + std::to_string(id);
    // Going online reports the port in use; 4443 replaces 1194 in the directory entry checked
    // further down.
    Json online =
        bodyJson(client->Post(base + "/online", bearer(), R"({"port":4443})", "application/json"));
    EXPECT_EQ(online["ip"], "127.0.0.1");
    // A single object, unlike the list used below, is the answer to every verify request.
    backend->setVerifyOutcome(Json{{"checked", false}, {"reachable", true}});
    // The expected value is wrapped in parentheses because the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(bodyJson(client->Post(base + "/verify", bearer(), "", "application/json")),
              (Json{{"checked", false}, {"reachable", true}}));
    // A list is answered in turn, its last reply repeating.
    const Json reachable{{"checked", true}, {"reachable", true}};
    const Json unreachable{{"checked", true}, {"reachable", false}};
    backend->setVerifyOutcome(Json::array({reachable, unreachable}));
    // Three requests meet a list of two replies, so the third shows the last one repeating.
    for (const Json& expected : {reachable, unreachable, unreachable}) {
        EXPECT_EQ(bodyJson(client->Post(base + "/verify", bearer(), "", "application/json")),
                  expected);
    }

    // The directory lists the owner's online server first, as personal.
    auto directory = kova::kova_decryptAndParseDict(client->Get("/api/directory", bearer())->body);
    ASSERT_TRUE(directory);
    EXPECT_EQ((*directory)["servers"][0]["id"], id);
    EXPECT_EQ((*directory)["servers"][0]["port"], 4443);
    EXPECT_EQ((*directory)["servers"][0]["personal"], true);

    // Bob's session is valid but the server is not his, and he gets the same 404 as for a server
    // that does not exist.
    EXPECT_EQ(
        client
            ->Post(base + "/rename", bearer("bob@kova.test"), R"({"name":"x"})", "application/json")
            ->status,
        404);
    EXPECT_EQ(
        client->Post(base + "/rename", bearer(), R"({"name":"Attic"})", "application/json")->status,
        200);
    EXPECT_EQ(backend->personalServers().at(0).name, "Attic");
    EXPECT_EQ(client->Post(base + "/offline", bearer(), "", "application/json")->status, 200);
    EXPECT_EQ(client->Delete(base, bearer())->status, 200);
    // The first delete removed the entry, so repeating it finds nothing and answers 404.
    EXPECT_EQ(client->Delete(base, bearer())->status, 404);
    EXPECT_TRUE(backend->personalServers().empty());
}

TEST_F(DevBackendFixture, ALimitRefusesRegistrationsBeyondItPerAccount) {
    // Opens a session for the given account on each call, so the same request can be sent on
    // behalf of either one.
    auto registerAs = [&](const std::string& email) {
        return client->Post("/api/personal-servers/home", bearer(email), R"({"name":"Den"})",
                            "application/json");
    };
    // A negative limit is refused as a bad request; the next call sets the one that counts.
    ASSERT_EQ(
        client->Post("/debug/personal-server-limit", R"({"limit":-1})", "application/json")->status,
        400);
    ASSERT_EQ(
        client->Post("/debug/personal-server-limit", R"({"limit":1})", "application/json")->status,
        200);
    EXPECT_EQ(registerAs(kEmail)->status, 200);
    // Ann now has one server, which is the whole limit, so her second registration is refused with
    // a message in the body.
    auto refused = registerAs(kEmail);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(bodyJson(refused)["error"],
              "This account already has as many personal servers as it may register.");
    EXPECT_EQ(registerAs("bob@kova.test")->status, 200);  // another account's own count
    // Zero means no limit: Ann, refused a moment ago, may register again. That makes two for her
    // and one for Bob, the three counted below.
    backend->setPersonalServerLimit(0);
    EXPECT_EQ(registerAs(kEmail)->status, 200);
    EXPECT_EQ(backend->personalServers().size(), 3u);

    // A limit read from a scenario follows the same rule as the control route: 2 is taken over and
    // -1 makes parsing fail.
    auto scenario = kova::devbackend::parseScenario(Json{{"personal_server_limit", 2}}, "");
    ASSERT_TRUE(scenario.ok());
    EXPECT_EQ(scenario.value().personalServerLimit, 2);
    EXPECT_FALSE(kova::devbackend::parseScenario(Json{{"personal_server_limit", -1}}, "").ok());
}

TEST(DevBackendPki, DiffieHellmanParametersAreTheNamedGroup) {
    BIO* bio = BIO_new_mem_buf(kova::devbackend::kFfdhe2048Pem.data(),
                               static_cast<int>(kova::devbackend::kFfdhe2048Pem.size()));
    // The parameters are owned by this test and freed at its end; the BIO is no longer needed once
    // they are decoded.
    EVP_PKEY* params = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    ASSERT_NE(params, nullptr);
    char group[64] = {};
    size_t length = 0;
    // The name is asked of OpenSSL after decoding, so the check rests on the parameters themselves
    // and not on what the constant is called.
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(params, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                             sizeof group, &length),
              1);
    EXPECT_STREQ(group, "ffdhe2048");
    EVP_PKEY_free(params);
}
