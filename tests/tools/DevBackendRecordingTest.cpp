// What the development backend keeps of the requests it serves and who may read it,
// how it listens, and that slow clients cannot starve it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/Json.h"
#include "tests/tools/DevBackendFixture.h"
#include "tools/kova-devbackend/LoopbackAddress.h"
#include "tools/kova-devbackend/RequestRecording.h"

using kova::Json;
using kova::test::DevBackendFixture;
using namespace kova::devbackend;

namespace {

// Any failure becomes "(failed)", which is not JSON, so callers that parse the text fail on it and
// can print it.
std::string debugText(httplib::Client& client, const char* path) {
    auto result = client.Get(path);
    return result && result->status == 200 ? result->body : std::string("(failed)");
}

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address must be in network byte order, hence htons and htonl.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The caller now owns the descriptor and has to close it.
        return fd;
    }
    // A socket that was created but could not connect is closed here, so -1 never leaves a
    // descriptor behind.
    if (fd >= 0) ::close(fd);
    return -1;
}

// An IPv4 address of this machine outside loopback, if it has one.
std::optional<std::string> nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // The text is copied into found, which therefore outlives the list freed below; setting it
        // also ends the loop.
        if (!isLoopbackAddress(text)) found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST(RequestRecordingTest, BytesOutsideUtf8AreEscapedAndValidTextKept) {
    // Each byte that is not part of valid UTF-8 becomes \x and two uppercase hex digits, while
    // valid sequences pass unchanged: E2 82 AC is kept, but E2 82 alone turns into eight
    // characters. The literal "a\xFF" is split from "b" because a hex escape takes in every hex
    // digit that follows it, and b is one.
    const std::pair<std::string, std::string> rows[] = {
        {"plain ascii", "plain ascii"},
        {"Zürich \xE2\x82\xAC \xF0\x9F\x98\x80", "Zürich \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\\xFFb"},
        {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
        {"cut \xE2\x82", "cut \\xE2\\x82"},            // a sequence cut short
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(escapeNonUtf8(input), expected);
    }
}

TEST(RequestRecordingTest, LoopbackAddressesAreThoseOfThisMachineOnly) {
    // The whole 127.x.x.x range counts, also when written as an IPv4-mapped IPv6 address. Wildcard
    // addresses do not, nor do host names: "localhost" is not resolved, and "127.0.0.1.example"
    // shows that a matching prefix is not enough.
    const std::pair<const char*, bool> rows[] = {
        {"127.0.0.1", true},          {"127.1.2.3", true},        {"::1", true},
        {"::ffff:127.0.0.1", true},   {"0.0.0.0", false},         {"::", false},
        {"10.0.0.1", false},          {"::ffff:10.0.0.1", false}, {"localhost", false},
        {"127.0.0.1.example", false},
    };
    for (const auto& [address, loopback] : rows) {
        SCOPED_TRACE(address);
        EXPECT_EQ(isLoopbackAddress(address), loopback);
    }
}

TEST_F(DevBackendFixture, RecordedRequestsHideSessionTokensAndPasswords) {
    Json login = {{"email", kEmail}, {"password", kPassword}, {"device_id", "M1"}};
    auto reply = client->Post("/api/login", login.dump(), "application/json");
    ASSERT_TRUE(reply);
    const std::string token = kova::parseJson(reply->body).value_or(Json())["auth_token"];
    ASSERT_FALSE(token.empty());
    // Refreshing with the token puts it into a request body, a second place besides the header
    // where it must be hidden.
    client->Post("/api/login", Json{{"auth_token", token}}.dump(), "application/json");
    const httplib::Headers session = bearer();
    const std::string bearerValue = session.begin()->second;
    // The value is "Bearer " (7 characters) plus the token, so more than 20 leaves at least 14 to
    // search for. With an empty token the search below would match at position 0 of any text.
    ASSERT_GT(bearerValue.size(), 20u);
    client->Get("/api/cert", session);

    const std::string listed = debugText(*client, "/debug/requests");
    std::string kept;
    for (const RecordedRequest& request : backend->requests()) {
        kept += request.body + request.header("x-auth-token").value_or("") + "\n";
    }
    for (const std::string& text : {listed, kept}) {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_EQ(text.find(bearerValue.substr(7)), std::string::npos) << text;
        // The mark must be present too: the three searches above would also succeed if nothing had
        // been recorded.
        EXPECT_NE(text.find(kRedacted), std::string::npos);
    }
    // What is not secret stays readable.
    auto first = kova::parseJson(backend->requestsTo("/api/login").front().body);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["email"], kEmail);
    EXPECT_EQ((*first)["device_id"], "M1");
}

TEST_F(DevBackendFixture, RequestsAndEventsWithBytesOutsideUtf8StayReadable) {
    // The bytes FF and FE never occur in UTF-8, so JSON could not carry them as they are. The body
    // is not JSON either, and the event is therefore expected back as a string.
    const std::string raw = "not json \xFF\xFE";
    ASSERT_TRUE(client->Post("/api/event", raw, "text/plain"));
    // Only an answer is required here, whatever its status; the recorded path is what matters.
    ASSERT_TRUE(client->Get("/api/download/%FF"));

    auto requests = kova::parseJson(debugText(*client, "/debug/requests"));
    ASSERT_TRUE(requests && requests->is_array()) << debugText(*client, "/debug/requests");
    ASSERT_GE(requests->size(), 2u);
    EXPECT_EQ((*requests)[0]["body"], "not json \\xFF\\xFE");
    EXPECT_EQ((*requests)[1]["path"], "/api/download/\\xFF");

    auto events = kova::parseJson(debugText(*client, "/debug/events"));
    ASSERT_TRUE(events && events->is_array());
    EXPECT_EQ(*events, Json::array({"not json \\xFF\\xFE"}));
}

TEST(DevBackendRecording, KeepsOnlyTheMostRecentRequestsWithBodiesCutShort) {
    DevBackendOptions options;
    // Five bodies of 1001 bytes meet these limits: requests 2, 3 and 4 remain, each cut to its
    // digit and 15 x's, while bodySize still reports 1001.
    options.recording.maxRequests = 3;
    options.recording.maxBodyBytes = 16;
    DevBackend backend(options);
    // start() returns an error or nothing, so a false result means the backend is listening.
    ASSERT_FALSE(backend.start());
    httplib::Client client("127.0.0.1", backend.port());
    for (int i = 0; i < 5; ++i) {
        const std::string body = std::to_string(i) + std::string(1000, 'x');
        ASSERT_TRUE(client.Post("/api/event", body, "text/plain"));
    }
    auto kept = backend.requests();
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].body, std::to_string(i + 2) + std::string(15, 'x'));
        EXPECT_EQ(kept[i].bodySize, 1001u);
    }
    // The same limits hold for events: three are left, and the newest is the cut body as a JSON
    // string.
    EXPECT_EQ(backend.events().size(), 3u);
    EXPECT_EQ(backend.events().back(), Json("4" + std::string(15, 'x')));
}

TEST(DevBackendListening, ABusyPortIsRefusedWithTheSystemsReason) {
    DevBackend first(DevBackendOptions{});
    ASSERT_FALSE(first.start());
    DevBackendOptions options;
    // The port is read after start() has bound it, and first stays alive to the end of the test,
    // so the port is still taken when second tries it.
    options.port = first.port();
    DevBackend second(options);
    auto error = second.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                  ": Address already in use");
}

TEST(DevBackendListening, DebugRoutesAnswerLoopbackClientsOnly) {
    auto outside = nonLoopbackAddress();
    if (!outside) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
    DevBackendOptions options;
    // Listening on all interfaces lets one backend be reached both through the outside address and
    // through loopback.
    options.host = "0.0.0.0";
    DevBackend backend(options);
    ASSERT_FALSE(backend.start());

    httplib::Client remote(*outside, backend.port());
    auto api = remote.Get("/api/geo");
    ASSERT_TRUE(api);
    // This answer proves the backend is reachable from outside, so the 403s below come from the
    // debug routes alone.
    EXPECT_EQ(api->status, 200);
    for (const char* path : {"/debug/requests", "/debug/events"}) {
        SCOPED_TRACE(path);
        auto refused = remote.Get(path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
    }
    EXPECT_EQ(
        remote.Post("/debug/faults", R"({"path": "/api/geo", "status": 500})", "application/json")
            ->status,
        403);
    // The refused request asked for status 500 on this path; a 200 shows that no fault was
    // planned.
    EXPECT_EQ(remote.Get("/api/geo")->status, 200);

    httplib::Client local("127.0.0.1", backend.port());
    auto allowed = local.Get("/debug/requests");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
}

TEST_F(DevBackendFixture, ClientsThatNeverFinishTheirHeadersDoNotStallOthers) {
    std::vector<int> slow;
    for (int i = 0; i < 12; ++i) {
        int fd = connectTo(backend->port());
        ASSERT_GE(fd, 0);
        // The blank line that ends the headers is left out, so the server has to keep waiting for
        // the rest of each request.
        const std::string partial = "GET /api/geo HTTP/1.1\r\nHost: x\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion
        // reports, instead of a SIGPIPE that would end the test process.
        ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(partial.size()));
        slow.push_back(fd);
    }
    // Well under the time the slow clients are given before they are dropped.
    client->set_read_timeout(std::chrono::seconds(2));
    auto result = client->Get("/api/geo");
    // The slow sockets stay open until the answer is in, and are closed before the assertion
    // because a failed ASSERT leaves the test at once.
    for (int fd : slow) ::close(fd);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
}

}  // namespace
