/*
 * Races each request over the candidate bases and hands the caller one result. A request becomes a
 * KOVARace, is posted to the main queue and gets its candidates there. launchNextFrom then starts
 * one route at a time, called at the start, by a timer when a route stays silent, and by
 * routeCompleted when one fails. The race ends in routeCompleted with a winner or in failRace with
 * none; both mark it finished before running the completion. The winning base is remembered and
 * leads the next race.
 */
#include "api/APIClient.h"

#include <algorithm>
#include <chrono>

#include "api/DeviceIdentity.h"
#include "api/HttpUrl.h"
#include "core/Localization.h"
#include "kova/BuildSettings.h"

namespace kova {

namespace {

std::vector<std::string> nonEmpty(std::vector<std::string> bases) {
    std::erase_if(bases, [](const std::string& b) { return b.empty(); });
    return bases;
}

double inSeconds(Duration d) {
    return std::chrono::duration_cast<Seconds>(d).count();
}

// A decided race launches nothing more; its timers would only find it finished.
void markFinished(KOVARace& race) {
    // Replies and launches test this flag, so it has to be set even though the timers are
    // cancelled too: tasks already under way can still report back.
    race.finished = true;
    for (auto& timer : race.timers) timer.cancel();
    race.timers.clear();
}

}  // namespace

APIClient::APIClient(MainQueue& queue, HttpTransport& session, SystemLog& systemLog,
                     std::vector<std::string> configuredBases, APIRaceTiming timing)
    : queue_(queue),
      session_(session),
      systemLog_(systemLog),
      baseURLs_(nonEmpty(std::move(configuredBases))),
      timing_(timing),
      userAgent_(DeviceIdentity::userAgent()) {}

APIClient::~APIClient() = default;

std::vector<std::string> APIClient::defaultBaseURLs() {
    return {std::string(build::kApiSiteBase), std::string(build::kApiPrimaryBase),
            std::string(build::kApiFallbackBase)};
}

// The "/api" prefix is added here, so endpoints are passed without it: base B and "/login" give
// "B/api/login".
std::optional<std::string> APIClient::apiURLForBase(const std::string& base,
                                                    const std::string& endpoint) {
    std::string url = format("%s/api%s", base.c_str(), endpoint.c_str());
    if (!parseHttpUrl(url)) return std::nullopt;
    return url;
}

// With bases A, B, C and last winner B the list is B, A, C. The duplicate check keeps B from being
// tried twice in one race.
std::vector<CandidateRoute> APIClient::candidateList() const {
    std::vector<CandidateRoute> list;
    auto add = [&](const std::string& base) {
        if (base.empty()) return;
        if (std::any_of(list.begin(), list.end(),
                        [&](const CandidateRoute& c) { return c.base == base; })) {
            return;
        }
        list.push_back({base});
    };
    add(lastWinningBase_);
    for (const auto& base : baseURLs_) add(base);
    return list;
}

std::string APIClient::baseURL() const {
    if (!lastWinningBase_.empty()) return lastWinningBase_;
    return baseURLs_.empty() ? std::string() : baseURLs_.front();
}

std::string APIClient::siteURL() const {
    auto candidates = candidateList();
    return candidates.empty() ? std::string() : candidates.front().base;
}

// Codes made in this file are not HTTP statuses: -1 means no route could answer, 0 that the
// request could not be formed.
Error APIClient::errorWithCode(long code, std::string message) {
    return Error{kAPIClientErrorDomain, code, std::move(message)};
}

void APIClient::logEvent(const std::string& message) {
    systemLog_.write("[API] " + message);
    if (logHandler_) logHandler_("API: " + message);
}

void APIClient::setLogHandler(std::function<void(const std::string&)> handler) {
    logHandler_ = std::move(handler);
}

void APIClient::apiRequestWithEndpoint(std::string endpoint, std::string method,
                                       std::optional<std::string> body, HttpHeaders headers,
                                       double timeout, APICompletion completion) {
    auto race = std::make_shared<KOVARace>();
    race->endpoint = std::move(endpoint);
    race->method = std::move(method);
    race->body = std::move(body);
    race->headers = std::move(headers);
    race->timeout = timeout;
    race->completion = std::move(completion);
    // Always through the queue: the candidate list is main-queue state, and even the
    // "no routes" failure must not complete from within this call.
    queue_.post([this, alive = std::weak_ptr<int>(alive_), race = std::move(race)]() mutable {
        // The weak pointer expires with the client, so work still queued at that point returns
        // before it touches a member.
        if (alive.expired()) return;
        startRace(std::move(race));
    });
}

void APIClient::performRequest(const HttpRequest& request, APICompletion completion) {
    auto url = parseHttpUrl(request.url);
    if (!url) {
        queue_.post([completion = std::move(completion)] {
            completion(errorWithCode(0, L("Failed to create request")));
        });
        return;
    }
    std::string endpoint = url->path;
    // Drops four characters and keeps the slash: "/api/login" becomes "/login". apiURLForBase puts
    // "/api" back for each base, so leaving it in would double it.
    if (endpoint.starts_with("/api/")) endpoint.erase(0, 4);
    if (url->hasQuery) endpoint += "?" + url->query;
    HttpHeaders headers = request.headers;
    // Caller headers are applied last in launchNextFrom, so a "User-Agent" left in here would
    // replace the client's own.
    headers.remove("User-Agent");
    apiRequestWithEndpoint(std::move(endpoint), request.method, request.body, std::move(headers),
                           request.timeoutSeconds, std::move(completion));
}

void APIClient::startRace(std::shared_ptr<KOVARace> race) {
    // The list is fixed once per race. Another race may change the last winner meanwhile, but the
    // indexes held by this race's tasks and timers stay valid.
    race->candidates = candidateList();
    if (race->candidates.empty()) {
        auto completion = std::move(race->completion);
        completion(errorWithCode(-1, "No API URLs configured"));
        return;
    }
    launchNextFrom(race);
}

// Starts at most one route per call; the loop only goes round to skip bases that give no valid
// URL. With three valid bases and the default timing, silent routes start at 0, 4 and 6 seconds.
// If the first fails after 1 second, the second starts at once and the third 2 seconds later.
void APIClient::launchNextFrom(const std::shared_ptr<KOVARace>& race) {
    const std::size_t count = race->candidates.size();
    for (;;) {
        if (race->finished) return;
        if (race->nextIndex >= count) {
            // Nothing left to launch and nothing running: every route is spent.
            if (race->inFlight == 0) failRace(race);
            return;
        }
        const std::size_t i = race->nextIndex++;
        const std::string& base = race->candidates[i].base;
        auto url = apiURLForBase(base, race->endpoint);
        if (!url) continue;

        HttpRequest request;
        request.method = race->method;
        request.url = *url;
        request.timeoutSeconds = race->timeout;
        request.headers.set("User-Agent", userAgent_);
        if (race->body) {
            request.body = race->body;
            // JSON is only the default for requests with a body; a type named by the caller is
            // kept.
            if (!race->headers.contains("Content-Type")) {
                request.headers.set("Content-Type", "application/json");
            }
        }
        // Set last, so that a caller's field replaces a default of the same name.
        for (const auto& [name, value] : race->headers.fields()) request.headers.set(name, value);

        if (i == 0) {
            systemLog_.write(format("[API] Trying %s%s ...", base.c_str(), race->endpoint.c_str()));
        } else {
            logEvent(format("trying %s%s%s ...", "", base.c_str(), race->endpoint.c_str()));
        }

        ++race->inFlight;
        race->tasks.push_back(session_.start(
            std::move(request),
            [this, alive = std::weak_ptr<int>(alive_), race, i](Result<HttpResponse> result) {
                if (alive.expired()) return;
                routeCompleted(race, i, std::move(result));
            }));

        // The last candidate needs no timer, as nothing is left to launch after it.
        if (race->nextIndex < count) {
            const Duration delay = i == 0 ? timing_.headStart : timing_.stagger;
            // The timer holds the race weakly: a race whose tasks are all done is over.
            race->timers.push_back(
                queue_.postAfter(delay, [this, alive = std::weak_ptr<int>(alive_),
                                         weakRace = std::weak_ptr<KOVARace>(race), i, delay] {
                    auto race = weakRace.lock();
                    if (alive.expired() || !race) return;
                    if (!race->finished && i == 0) {
                        logEvent(format("%s%s no reply in %.0fs", race->candidates[i].base.c_str(),
                                        race->endpoint.c_str(), inSeconds(delay)));
                    }
                    launchNextFrom(race);
                }));
        }
        return;
    }
}

void APIClient::routeCompleted(const std::shared_ptr<KOVARace>& race, std::size_t index,
                               Result<HttpResponse> result) {
    // Counted down before anything else, because launchNextFrom fails the race only at zero: when
    // the last running route fails, its own entry must already be gone.
    --race->inFlight;
    // Replies arriving after the decision stop here, which keeps the completion to a single run.
    if (race->finished) return;
    const std::string base = race->candidates[index].base;
    const bool transportFailed = !result.ok();
    // Any status below 500 is an answer, so a 401 or 404 wins the race and reaches the caller as a
    // response. A 503 counts like a lost connection and moves on to the next route.
    if (transportFailed || result.value().status >= 500) {
        if (transportFailed) {
            logEvent(format("%s unreachable (%s)", base.c_str(), result.error().message.c_str()));
        } else {
            logEvent(format("server error %ld from %s, trying next", result.value().status,
                            base.c_str()));
        }
        launchNextFrom(race);
        return;
    }

    markFinished(*race);
    // The winner's own task is done; cancelling it is harmless.
    for (auto& task : race->tasks) task->cancel();
    lastWinningBase_ = base;
    // The log handler hears about a route only when it differs from the last one announced;
    // repeats go to the system log alone.
    if (base == lastLoggedRoute_) {
        systemLog_.write("[API] Connected via " + base);
    } else {
        lastLoggedRoute_ = base;
        logEvent(format("route %zu/%zu %s%s%s", index + 1, race->candidates.size(), "",
                        base.c_str(), index > 0 ? " (won the race)" : ""));
    }
    auto completion = std::move(race->completion);
    completion(std::move(result));
}

// Reached only when every candidate has been launched or skipped and none is still running. The
// caller gets code -1 even if some routes answered with a 5xx status.
void APIClient::failRace(const std::shared_ptr<KOVARace>& race) {
    markFinished(*race);
    logEvent(format("all %zu routes failed", race->candidates.size()));
    auto completion = std::move(race->completion);
    completion(errorWithCode(-1, "All API URLs unreachable"));
}

}  // namespace kova
