// What racing costs when the first route answers: a raced API request against a plain
// blocking libcurl request to the same loopback server, with the port's own overhead
// (worker thread and main-queue hop) in between. Connections are reused in all three.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <optional>

#include "api/APIClient.h"
#include "api/CurlHttpTransport.h"
#include "core/EventLoopMainQueue.h"
#include "core/SystemLog.h"
#include "tests/api/LoopbackPeers.h"

namespace {

using namespace std::chrono_literals;

// Times the same small GET through three layers, then the race alone. Every benchmark that uses
// the network talks to one shared loopback server and compares the body with this reply, so a
// wrong answer stops the run instead of counting as a fast one. The asynchronous ones start a
// request and then run the main queue on the benchmark thread until the completion sets a flag.
// The last one swaps the network for a transport that answers from the queue itself.
constexpr const char* kReply = R"({"ip":"127.0.0.1","country_code":"ZZ"})";

// One server for the whole run.
kova::test::LoopbackHttpServer& server() {
    // Built on first use and never deleted, so it outlives every benchmark and no destructor runs
    // at exit.
    static auto* s = [] {
        auto* srv = new kova::test::LoopbackHttpServer();
        // A high limit keeps the server from closing a reused connection after a few requests,
        // which would add reconnects to the timings.
        srv->server().set_keep_alive_max_count(1000000);
        srv->server().Get("/api/geo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kReply, "application/json");
        });
        srv->start();
        return srv;
    }();
    return *s;
}

// libcurl may deliver a body in several pieces, so each is appended. Returning anything other than
// the full byte count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_DirectCurl(benchmark::State& state) {
    const std::string url = server().base() + "/api/geo";
    // One handle serves all iterations, which is what lets libcurl keep the connection open
    // between them.
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "KOVA-Linux/bench");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        // The write callback only appends, so without this the second reply would follow the first
        // and the comparison would fail.
        body.clear();
        if (curl_easy_perform(easy) != CURLE_OK || body != kReply) {
            state.SkipWithError("request failed");
            break;
        }
    }
    curl_easy_cleanup(easy);
}
// Wall-clock time is what counts here, since the thread mostly waits for the server and CPU time
// would leave that wait out.
BENCHMARK(BM_DirectCurl)->UseRealTime();

void BM_TransportRequest(benchmark::State& state) {
    kova::EventLoopMainQueue queue;
    kova::CurlHttpTransport transport(queue);
    kova::HttpRequest request;
    request.url = server().base() + "/api/geo";
    request.headers = {{"User-Agent", "KOVA-Linux/bench"}};
    for (auto _ : state) {
        bool done = false;
        bool ok = false;
        // The completion writes to this iteration's locals by reference, so the iteration must not
        // end normally before it has run; runUntil below waits for that.
        transport.start(request, [&](kova::Result<kova::HttpResponse> r) {
            done = true;
            ok = r.ok() && r.value().body == kReply;
        });
        if (!queue.runUntil([&] { return done; }, 10s) || !ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(BM_TransportRequest)->UseRealTime();

void BM_RacedRequest(benchmark::State& state) {
    kova::EventLoopMainQueue queue;
    kova::CurlHttpTransport transport(queue);
    kova::RecordingLog log;
    kova::test::RefusingPort neverReached;
    // The first address is the working server and the second is not expected to answer, so the
    // race is measured in its cheapest case.
    kova::APIClient client(queue, transport, log, {server().base(), neverReached.base()});
    for (auto _ : state) {
        bool done = false;
        bool ok = false;
        client.apiRequestWithEndpoint("/geo", "GET", std::nullopt, {}, 10,
                                      [&](kova::Result<kova::HttpResponse> r) {
                                          done = true;
                                          ok = r.ok() && r.value().body == kReply;
                                      });
        if (!queue.runUntil([&] { return done; }, 10s) || !ok) {
            state.SkipWithError("request failed");
            break;
        }
        // Keeps the recorded lines from piling up over the iterations.
        log.clear();
    }
}
BENCHMARK(BM_RacedRequest)->UseRealTime();

// The race's own work with the network taken out: a transport that answers at once
// through the main queue. What this costs is what racing adds to every request.
class ImmediateTransport final : public kova::HttpTransport {
  public:
    explicit ImmediateTransport(kova::MainQueue& queue) : queue_(queue) {}
    std::shared_ptr<kova::HttpTask> start(kova::HttpRequest,
                                          kova::HttpCompletion completion) override {
        // Posting instead of calling the completion directly keeps the asynchronous order: start
        // returns its task first, and the completion runs when the queue does.
        queue_.post([completion = std::move(completion)] {
            kova::HttpResponse response;
            response.status = 200;
            response.body = kReply;
            completion(std::move(response));
        });
        // There is nothing to cancel, but the caller still gets a real task object.
        return std::make_shared<NoTask>();
    }
    void dropConnections() override {}

  private:
    struct NoTask final : kova::HttpTask {
        void cancel() override {}
    };
    kova::MainQueue& queue_;
};

void BM_RaceBookkeeping(benchmark::State& state) {
    kova::EventLoopMainQueue queue;
    ImmediateTransport transport(queue);
    kova::RecordingLog log;
    // These addresses are never contacted, because the transport ignores the request it is given.
    kova::APIClient client(queue, transport, log,
                           {"http://127.0.0.1:8765", "http://127.0.0.2:8765"});
    for (auto _ : state) {
        bool done = false;
        // A failed result leaves done false, so it shows up as a timeout after 10 seconds.
        client.apiRequestWithEndpoint("/geo", "GET", std::nullopt, {}, 10,
                                      [&](kova::Result<kova::HttpResponse> r) { done = r.ok(); });
        if (!queue.runUntil([&] { return done; }, 10s)) {
            state.SkipWithError("request failed");
            break;
        }
        log.clear();
    }
}
BENCHMARK(BM_RaceBookkeeping);

}  // namespace

BENCHMARK_MAIN();
