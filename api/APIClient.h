// The backend client: every API request is raced over several base URLs ("routes").
// The first route gets a head start, later ones start when earlier ones stay silent or
// fail; the first usable answer (any status below 500) wins and cancels the rest, and
// its base is tried first next time.
//
// Threading: requests may be started from any thread; the start hops to the main queue,
// and all race state (candidate list, winner, log route) lives there. Completions and
// log lines come on the main queue. Accessors marked "main queue" must be called there.
//
// Lifetime: one instance per process, made at the composition root. The queue, the
// transport and the system log must outlive it. A request still running when the client
// is destroyed never completes, so destroy it only once the main queue has stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/HttpTransport.h"
#include "api/KOVARace.h"
#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/SystemLog.h"

namespace kova {

inline constexpr const char* kAPIClientErrorDomain = "APIClientErrorDomain";

// How long the first route runs alone, and the gap between later launches.
struct APIRaceTiming {
    Duration headStart = secondsToDuration(4.0);
    Duration stagger = secondsToDuration(2.0);
};

class APIClient {
  public:
    // `configuredBases` in route order; empty entries are left out.
    APIClient(MainQueue& queue, HttpTransport& session, SystemLog& systemLog,
              std::vector<std::string> configuredBases = defaultBaseURLs(),
              APIRaceTiming timing = {});
    ~APIClient();
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // The build's bases: web site, primary API, IPv4-literal fallback (empty ones included).
    [[nodiscard]] static std::vector<std::string> defaultBaseURLs();

    // The one entry for every API call. `endpoint` starts with "/" (may carry a query);
    // `timeout` is the idle timeout of each route in seconds. The completion runs
    // exactly once, on the main queue, never from within this call.
    void apiRequestWithEndpoint(std::string endpoint, std::string method,
                                std::optional<std::string> body, HttpHeaders headers,
                                double timeout, APICompletion completion);
    // Runs a ready request through the race: its URL's path and query become the
    // endpoint (a leading "/api" dropped), its fields but "User-Agent" the headers.
    void performRequest(const HttpRequest& request, APICompletion completion);

    // "<base>/api<endpoint>" when that is a valid http(s) URL.
    [[nodiscard]] static std::optional<std::string> apiURLForBase(const std::string& base,
                                                                  const std::string& endpoint);
    // Main queue: the last winner, then every base, without repeats.
    [[nodiscard]] std::vector<CandidateRoute> candidateList() const;
    // Main queue: the last winner, else the first base, else "".
    [[nodiscard]] std::string baseURL() const;
    // Main queue: the first candidate's base, else "". Web pages are built on it.
    [[nodiscard]] std::string siteURL() const;

    [[nodiscard]] static Error errorWithCode(long code, std::string message);

    // Main queue. "[API] <message>" to the system log and "API: <message>" to the log
    // handler.
    void logEvent(const std::string& message);
    // Main queue. Receives the client's lines for the application log.
    void setLogHandler(std::function<void(const std::string&)> handler);

    [[nodiscard]] const std::vector<std::string>& baseURLs() const { return baseURLs_; }
    // Main queue.
    [[nodiscard]] const std::string& lastWinningBase() const { return lastWinningBase_; }
    [[nodiscard]] const std::string& lastLoggedRoute() const { return lastLoggedRoute_; }
    // Main queue. Account number learned at login; 0 until then.
    [[nodiscard]] std::int64_t userId() const { return userId_; }
    void setUserId(std::int64_t userId) { userId_ = userId; }

    // The collaborators, for the operations built on this client.
    [[nodiscard]] MainQueue& mainQueue() const { return queue_; }
    [[nodiscard]] HttpTransport& session() const { return session_; }

  private:
    void startRace(std::shared_ptr<KOVARace> race);
    void launchNextFrom(const std::shared_ptr<KOVARace>& race);
    void routeCompleted(const std::shared_ptr<KOVARace>& race, std::size_t index,
                        Result<HttpResponse> result);
    void failRace(const std::shared_ptr<KOVARace>& race);

    MainQueue& queue_;
    HttpTransport& session_;
    SystemLog& systemLog_;
    const std::vector<std::string> baseURLs_;
    const APIRaceTiming timing_;
    const std::string userAgent_;

    std::string lastWinningBase_;
    std::string lastLoggedRoute_;
    std::int64_t userId_ = 0;
    std::function<void(const std::string&)> logHandler_;
    // Queued work checks this before touching the client, which may be gone by then.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kova
