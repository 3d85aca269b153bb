// The libcurl adapter against real loopback peers: what it sends and returns, that
// statuses are answers and refusals/timeouts errors, that the timeout is an idle one,
// cancellation and shutdown with exactly one completion, streaming into a file, and
// dropping kept connections.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/CurlHttpTransport.h"
#include "core/EventLoopMainQueue.h"
#include "core/Files.h"
#include "tests/api/LoopbackPeers.h"
#include "tests/support/TempDir.h"

namespace kova {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;

// Filled in by a request's completion. result stays empty until the first call, and calls keeps
// counting so that a second completion shows up.
struct Outcome {
    int calls = 0;
    std::optional<Result<HttpResponse>> result;
};

// A raw HTTP peer on a SilentListener connection: reads one request head (true once
// its blank line arrived) and answers it with a small keep-alive reply.
bool readRequestHead(int conn, std::chrono::milliseconds timeout) {
    // One deadline covers the whole head: each poll gets only the time still left, so bytes that
    // trickle in cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    char buffer[2048];
    // The search covers everything received so far, so a blank line split across two reads is
    // still found.
    while (received.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{conn, POLLIN, 0};
        // The time left is checked before poll is called, because a negative timeout would make
        // poll wait without end. A poll result of 0 is a timeout and -1 an error.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Content-Length marks the end of the reply without closing the socket, which lets the client
// reuse the connection. MSG_NOSIGNAL makes a send to a closed peer return an error instead of
// raising SIGPIPE, which would end the test process.
void answerOk(int conn) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Each test gets its own HTTP server, queue and transport. Handlers run on the server's threads
// and record requests in seen, while the test thread starts requests and then runs the queue until
// the completion has been counted.
class CurlTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server.server();
        s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
            remember(req);
            res.set_header("X-Reply", "yes");
            res.set_content("hello body", "text/plain");
        });
        s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            remember(req);
            res.set_content(req.body, "application/octet-stream");
        });
        s.Delete("/thing", [this](const httplib::Request& req, httplib::Response& res) {
            remember(req);
            res.status = 204;
        });
        s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("status body", "text/plain");
        });
        // Dribbles a body for longer than the client's idle timeout.
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "text/plain", [](size_t offset, httplib::DataSink& sink) {
                    // offset counts the body bytes already written, one per call, so the body ends
                    // after 12 pauses of 250 ms. No single pause comes near the client's 2 s
                    // timeout.
                    if (offset >= 12) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(250ms);  // the peer's pace, not the test's
                    sink.write("x", 1);
                    return true;
                });
        });
        s.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
            // The handler always hands over the whole content. The server library cuts it to a
            // Range header and answers 206, which the resume test relies on.
            res.set_content(fileContent, "application/octet-stream");
        });
        // A server that knows no ranges: the whole body, status 200, sent in chunks.
        s.Get("/file-ignoring-range", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                    // The last piece is followed by one more call with offset at the full size,
                    // where n is 0 and the body is ended. For 512 KiB that is eight pieces and
                    // then done.
                    const size_t n = std::min<size_t>(64 * 1024, fileContent.size() - offset);
                    if (n == 0) {
                        sink.done();
                    } else {
                        sink.write(fileContent.data() + offset, n);
                    }
                    return true;
                });
        });
        // A body of the asked length, with its length declared or sent in chunks.
        s.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "text/plain");
        });
        s.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            // Captured by value below, since the provider runs after this handler has returned. A
            // size of 1000 goes out as 300, 300, 300 and 100 bytes, and the empty piece after them
            // ends the body.
            const std::size_t size = std::stoul(req.matches[1]);
            res.set_chunked_content_provider(
                "text/plain", [size](size_t offset, httplib::DataSink& sink) {
                    const std::string piece(std::min<std::size_t>(300, size - offset), 'c');
                    if (piece.empty()) {
                        sink.done();
                    } else {
                        sink.write(piece.data(), piece.size());
                    }
                    return true;
                });
        });
        s.Get("/many-fields", [](const httplib::Request&, httplib::Response& res) {
            // The values alone come to 4000 bytes, past the 2048 header bytes that the limit test
            // allows, while the body stays tiny.
            for (int i = 0; i < 40; ++i) {
                res.set_header("X-Field-" + std::to_string(i), std::string(100, 'h'));
            }
            res.set_content("small", "text/plain");
        });
        server.start();
        // The i / 7 term breaks the 256-byte repeat of i * 131, so data written at a wrong offset
        // does not match. A shift by 102400 bytes, the length already present in the resume test,
        // changes every byte by 36 or 37.
        for (std::size_t i = 0; i < fileContent.size(); ++i) {
            fileContent[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        }
    }

    void remember(const httplib::Request& req) {
        // Handlers call this on server threads while the test thread reads seen, so both sides
        // take the mutex.
        std::lock_guard lock(mutex);
        seen.push_back(req);
    }

    // Starts the request and returns without waiting. The completion shares ownership of the
    // outcome, so one that runs after a failed assertion has left the test still writes to live
    // memory.
    std::shared_ptr<Outcome> run(HttpRequest request, std::shared_ptr<HttpTask>* task = nullptr) {
        auto outcome = std::make_shared<Outcome>();
        auto t = transport->start(std::move(request), [outcome](Result<HttpResponse> r) {
            ++outcome->calls;
            outcome->result = std::move(r);
        });
        if (task) *task = t;
        return outcome;
    }

    bool waitFor(const std::shared_ptr<Outcome>& outcome) {
        // Completions run while the test thread runs the queue, so a request whose outcome is
        // never waited for may stay uncounted. False means that 20 s passed without one.
        return queue.runUntil([&] { return outcome->calls > 0; }, 20s);
    }

    // After a drop: the next request reaches the peer on a connection of its own.
    void expectServedOnNewConnection(test::SilentListener& peer, const HttpRequest& request) {
        auto next = run(request);
        // A request sent over an old connection would bring nothing to accept here, and the
        // negative result fails the check below.
        const int fresh = peer.acceptOne(5s);
        // A failed ASSERT leaves only this helper, not the calling test, so callers use it as
        // their last step.
        ASSERT_GE(fresh, 0) << "the request after the drop made no connection of its own";
        ASSERT_TRUE(readRequestHead(fresh, 5s));
        answerOk(fresh);
        ASSERT_TRUE(waitFor(next));
        EXPECT_TRUE(next->result->ok()) << next->result->error().message;
        ::close(fresh);
    }

    HttpRequest get(const std::string& path, double timeout = 10) {
        HttpRequest r;
        r.url = server.base() + path;
        r.timeoutSeconds = timeout;
        return r;
    }

    // Declared before the server because the handlers read these members: destruction runs in
    // reverse order, so the server goes first.
    std::string fileContent = std::string(512 * 1024, '\0');
    std::mutex mutex;
    std::vector<httplib::Request> seen;
    LoopbackHttpServer server;
    EventLoopMainQueue queue;
    // Declared last and so destroyed first, while the queue it was given still exists.
    std::unique_ptr<CurlHttpTransport> transport = std::make_unique<CurlHttpTransport>(queue);
};

TEST_F(CurlTransport, ReturnsStatusFieldsAndBodyAndSendsTheGivenFields) {
    HttpRequest request = get("/hello");
    request.headers = {{"User-Agent", "KOVA-Linux/9"}, {"x-auth-token", "Bearer abc"}};
    auto outcome = run(request);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome->result->ok()) << outcome->result->error().message;
    const HttpResponse& response = outcome->result->value();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello body");
    // Sent as X-Reply and asked for in lower case, so the lookup has to ignore case.
    EXPECT_EQ(response.headers.get("x-reply"), "yes");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain");

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].get_header_value("User-Agent"), "KOVA-Linux/9");
    EXPECT_EQ(seen[0].get_header_value("x-auth-token"), "Bearer abc");
}

TEST_F(CurlTransport, SendsBodiesWithTheMethodAsked) {
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        HttpHeaders headers;
        long status;
        std::string contentType;  // as the server saw it
    };
    const std::vector<Case> cases = {
        {"POST",
         "/echo",
         std::string("{\"a\":1}"),
         {{"Content-Type", "application/json"}},
         200,
         "application/json"},
        {"POST", "/echo", std::string(4096, 'b'), {}, 200, ""},  // no form type, no 100-continue
        {"POST", "/echo", std::nullopt, {}, 200, ""},
        {"DELETE", "/thing", std::nullopt, {}, 204, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.body ? c.body->size() : 0));
        HttpRequest request = get(c.path);
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        auto outcome = run(request);
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_TRUE(outcome->result->ok()) << outcome->result->error().message;
        EXPECT_EQ(outcome->result->value().status, c.status);
        // A 204 carries no body, so only the echo route's answers are compared with what was sent.
        if (c.status == 200) {
            EXPECT_EQ(outcome->result->value().body, c.body.value_or(""));
        }
        std::lock_guard lock(mutex);
        ASSERT_FALSE(seen.empty());
        // Each request is finished before the next one starts, so the last entry belongs to this
        // case.
        EXPECT_EQ(seen.back().method, c.method);
        // libcurl labels a POST body as form data by default. An empty expectation means that no
        // such label reached the server.
        EXPECT_EQ(seen.back().get_header_value("Content-Type"), c.contentType);
        // libcurl can add Expect: 100-continue to larger POST bodies by itself. The server library
        // returns an empty string for an absent field.
        EXPECT_EQ(seen.back().get_header_value("Expect"), "");
    }
}

TEST_F(CurlTransport, ErrorStatusesAreAnswers) {
    for (int status : {301, 404, 418, 500, 502}) {
        SCOPED_TRACE(status);
        auto outcome = run(get("/status/" + std::to_string(status)));
        ASSERT_TRUE(waitFor(outcome));
        // ok() tells that an answer arrived, whatever its status, so callers have to look at
        // status themselves. Even a 301 comes back as it is.
        ASSERT_TRUE(outcome->result->ok()) << outcome->result->error().message;
        EXPECT_EQ(outcome->result->value().status, status);
        EXPECT_EQ(outcome->result->value().body, "status body");
    }
}

TEST_F(CurlTransport, RefusedConnectionIsATransportError) {
    test::RefusingPort refusing;
    HttpRequest request;
    request.url = refusing.base() + "/api/geo";
    auto outcome = run(request);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_FALSE(outcome->result->ok());
    EXPECT_EQ(outcome->result->error().domain, kHttpTransportErrorDomain);
    EXPECT_EQ(outcome->result->error().code, kHttpErrorCannotConnect);
    EXPECT_FALSE(outcome->result->error().message.empty());
}

TEST_F(CurlTransport, UnusableRequestsFailWithoutSending) {
    struct Case {
        const char* name;
        std::string url;
        HttpHeaders headers;
        long code;
    };
    // The CR LF in the token would end that field and start a second one, X-Evil. libcurl builds
    // can also read file: URLs, so the scheme has to be refused by the adapter.
    const std::vector<Case> cases = {
        {"HeaderInjection",
         server.base() + "/hello",
         {{"x-auth-token", "a\r\nX-Evil: 1"}},
         kHttpErrorBadURL},
        {"NotHttp", "file:///etc/passwd", {}, kHttpErrorBadURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.url = c.url;
        request.headers = c.headers;
        auto outcome = run(request);
        // Even a request that is refused up front reports through its completion, so callers have
        // a single path for failures.
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_FALSE(outcome->result->ok());
        EXPECT_EQ(outcome->result->error().code, c.code) << outcome->result->error().message;
    }
    std::lock_guard lock(mutex);
    // The /hello handler records every request it gets, so an empty list shows that the one with
    // the bad field never reached it.
    EXPECT_TRUE(seen.empty());
}

TEST_F(CurlTransport, SilentPeerTimesOutAfterTheIdleTimeout) {
    test::SilentListener silent;
    HttpRequest request;
    request.url = silent.base() + "/api/geo";
    // The test never answers, so this 1 s timeout is what has to end the request, well before
    // waitFor gives up at 20 s.
    request.timeoutSeconds = 1;
    auto outcome = run(request);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_FALSE(outcome->result->ok());
    EXPECT_EQ(outcome->result->error().code, kHttpErrorTimedOut)
        << outcome->result->error().message;
}

TEST_F(CurlTransport, TransferThatKeepsMovingOutlastsTheTimeout) {
    // About 3 s of body against a 2 s timeout: only an idle timeout lets it finish.
    auto outcome = run(get("/slow", 2));
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome->result->ok()) << outcome->result->error().message;
    EXPECT_EQ(outcome->result->value().body, std::string(12, 'x'));
}

TEST_F(CurlTransport, CancelCompletesOnceAndDropsTheConnection) {
    test::SilentListener silent;
    HttpRequest request;
    request.url = silent.base() + "/api/geo";
    std::shared_ptr<HttpTask> task;
    auto outcome = run(request, &task);
    // Waiting for the connection makes sure the cancel hits a transfer under way. The next test
    // covers a cancel that may come before it.
    const int conn = silent.acceptOne(5s);
    ASSERT_GE(conn, 0) << "the request never connected";
    task->cancel();
    task->cancel();
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_FALSE(outcome->result->ok());
    EXPECT_TRUE(isHttpCancellation(outcome->result->error()));
    EXPECT_TRUE(test::SilentListener::closedByClient(conn, 5s));
    task->cancel();  // after completion: harmless
    // The predicate never holds, so this just runs the queue for 50 ms and gives a stray second
    // completion the chance to be counted.
    queue.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(outcome->calls, 1);
}

TEST_F(CurlTransport, CancelRightAfterStartStillCompletesOnce) {
    test::SilentListener silent;
    HttpRequest request;
    request.url = silent.base() + "/api/geo";
    std::shared_ptr<HttpTask> task;
    auto outcome = run(request, &task);
    // Whether the request has connected by now is left open, so only the completion is checked and
    // not the peer's side.
    task->cancel();
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_TRUE(isHttpCancellation(outcome->result->error()));
}

TEST_F(CurlTransport, ShutdownCancelsWhatIsStillRunning) {
    test::SilentListener silent;
    HttpRequest request;
    request.url = silent.base() + "/api/geo";
    auto outcome = run(request);
    const int conn = silent.acceptOne(5s);
    ASSERT_GE(conn, 0) << "the request never connected";
    // Destroys the transport with the request still open. Its completion is awaited only
    // afterwards, so it has to reach the queue and run without the transport.
    transport.reset();
    EXPECT_TRUE(test::SilentListener::closedByClient(conn, 5s));
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_TRUE(isHttpCancellation(outcome->result->error()));
    queue.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(outcome->calls, 1);
}

TEST_F(CurlTransport, StreamsIntoAFileAndResumesWithARange) {
    test::TempDir dir;
    const std::string path = dir.file("download.part");
    const std::size_t have = 100 * 1024;

    struct Case {
        const char* path;
        long status;
    };
    for (const Case& c : {Case{"/file", 206}, Case{"/file-ignoring-range", 200}}) {
        SCOPED_TRACE(c.path);
        // Written anew for each case, because the one before leaves the complete file behind. The
        // call returns an error, which is empty on success.
        ASSERT_FALSE(writeFileAtomically(path, fileContent.substr(0, have), 0600));
        HttpRequest request = get(c.path);
        // Positions count from zero, so the first missing byte is the one at offset have:
        // "bytes=102400-" asks for the remaining 421888 bytes.
        request.headers = {{"Range", "bytes=" + std::to_string(have) + "-"}};
        request.bodyFilePath = path;
        request.appendToBodyFile = true;
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        request.progress = [&](std::int64_t received, std::int64_t expected) {
            progress.emplace_back(received, expected);
        };
        auto outcome = run(request);
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_TRUE(outcome->result->ok()) << outcome->result->error().message;
        EXPECT_EQ(outcome->result->value().status, c.status);
        EXPECT_TRUE(outcome->result->value().body.empty());
        // A 206 continues the file; a 200 replaces it rather than appending a second copy.
        EXPECT_EQ(readFile(path), fileContent);
        // The chunked answer does not tell its size.
        const auto received = static_cast<std::int64_t>(c.status == 206 ? fileContent.size() - have
                                                                        : fileContent.size());
        // Progress counts the bytes of this response, not those already in the file: the 206 ends
        // at (421888, 421888), the chunked 200 at (524288, -1), where -1 stands for an unknown
        // size.
        const std::int64_t expected = c.status == 206 ? received : -1;
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(received, expected));
    }
}

TEST_F(CurlTransport, ResponsesLargerThanTheLimitFailWithAClearError) {
    test::TempDir dir;
    transport = std::make_unique<CurlHttpTransport>(
        queue, CurlHttpTransport::Limits{
                   .maxBodyBytes = 1000, .maxFileBodyBytes = 2000, .maxHeaderBytes = 2048});
    struct Row {
        const char* name;
        std::string path;
        bool toFile;
        // 0 leaves the transport's own limits in force. Another value takes their place for this
        // request, upwards (1500 over 1000) or downwards (99).
        std::int64_t requestLimit;
        bool accepted;
    };
    // The limits are inclusive: 1000 bytes pass and 1001 fail. A chunked body declares no length,
    // so it can be refused only while it arrives: of 1500 bytes in pieces of 300, the fourth takes
    // the count to 1200.
    const Row rows[] = {
        {"declared length at the limit", "/sized/1000", false, 0, true},
        {"declared length past the limit", "/sized/1001", false, 0, false},
        {"chunked body past the limit", "/chunked/1500", false, 0, false},
        {"chunked body at the limit", "/chunked/1000", false, 0, true},
        {"file bodies have their own limit", "/chunked/1500", true, 0, true},
        {"file body past its limit", "/sized/2001", true, 0, false},
        {"a request may allow more", "/chunked/1500", false, 1500, true},
        {"a request may allow less", "/sized/100", false, 99, false},
        {"too many header bytes", "/many-fields", false, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request = get(row.path);
        // A file path also selects the other limit: the same 1500 chunked bytes fail in memory, at
        // 1000, and pass into a file, at 2000.
        if (row.toFile) request.bodyFilePath = dir.file("body");
        request.maxBodyBytes = row.requestLimit;
        auto outcome = run(request);
        ASSERT_TRUE(waitFor(outcome));
        ASSERT_EQ(outcome->result->ok(), row.accepted)
            << (outcome->result->ok() ? "" : outcome->result->error().message);
        // Only refused rows hold an error to look at. Body and header limits share one code and
        // one wording.
        if (row.accepted) continue;
        const Error& e = outcome->result->error();
        EXPECT_EQ(e.domain, kHttpTransportErrorDomain);
        EXPECT_EQ(e.code, kHttpErrorResponseTooLarge);
        EXPECT_NE(e.message.find("larger than the limit"), std::string::npos) << e.message;
    }
}

// After a change of network path a kept connection would send into the void: once
// dropped, it is closed and the next request connects anew.
TEST_F(CurlTransport, DroppedConnectionsAreClosedAndServeNoLaterRequest) {
    test::SilentListener peer;
    HttpRequest request;
    request.url = peer.base() + "/api/geo";
    auto first = run(request);
    const int conn = peer.acceptOne(5s);
    ASSERT_GE(conn, 0) << "the request never connected";
    // This blocks the test thread without running the queue, so the transport has to connect and
    // send on its own in the meantime.
    ASSERT_TRUE(readRequestHead(conn, 5s));
    answerOk(conn);
    ASSERT_TRUE(waitFor(first));
    ASSERT_TRUE(first->result->ok()) << first->result->error().message;
    // Without a drop the connection is kept and serves the next request.
    auto second = run(request);
    // The second request head has to arrive on the socket that served the first. Over a new
    // connection, nothing would come here and the read would give up after 5 s.
    ASSERT_TRUE(readRequestHead(conn, 5s)) << "the connection was not kept";
    answerOk(conn);
    ASSERT_TRUE(waitFor(second));
    ASSERT_TRUE(second->result->ok()) << second->result->error().message;

    // Both requests have completed, so the connection is idle and can be closed at once.
    transport->dropConnections();
    EXPECT_TRUE(test::SilentListener::closedByClient(conn, 5s))
        << "the idle connection stayed open";
    expectServedOnNewConnection(peer, request);
}

TEST_F(CurlTransport, ConnectionBusyAtADropFinishesItsRequestAndIsThenClosed) {
    test::SilentListener peer;
    HttpRequest request;
    request.url = peer.base() + "/api/geo";
    auto busy = run(request);
    const int conn = peer.acceptOne(5s);
    ASSERT_GE(conn, 0) << "the request never connected";
    ASSERT_TRUE(readRequestHead(conn, 5s));
    // The head has been read but not answered, so the drop meets a connection in use. It has to
    // stay open for the reply sent next and close only after that.
    transport->dropConnections();
    answerOk(conn);
    ASSERT_TRUE(waitFor(busy));
    EXPECT_TRUE(busy->result->ok()) << busy->result->error().message;
    EXPECT_TRUE(test::SilentListener::closedByClient(conn, 5s))
        << "the connection went back to the pool";
    expectServedOnNewConnection(peer, request);
}

}  // namespace
}  // namespace kova
