// One raced API request, from its start to its single completion. Main-queue state
// of APIClient; shared by the route completions and stagger timers of that request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/HttpTransport.h"
#include "core/MainQueue.h"

namespace kova {

// The answer of an API request: the response (status, fields, body) or an error of
// "APIClientErrorDomain". Never both.
using APICompletion = std::function<void(Result<HttpResponse>)>;

// A route to try: one base URL.
struct CandidateRoute {
    std::string base;
    friend bool operator==(const CandidateRoute&, const CandidateRoute&) = default;
};

struct KOVARace {
    bool finished = false;
    std::size_t nextIndex = 0;
    std::size_t inFlight = 0;
    // Every task launched for this race, for cancelling the losers.
    std::vector<std::shared_ptr<HttpTask>> tasks;
    // Pending stagger timers, dropped once the race is decided.
    std::vector<TaskHandle> timers;

    // What every launch of this race needs.
    std::vector<CandidateRoute> candidates;
    std::string endpoint;
    std::string method;
    std::optional<std::string> body;
    HttpHeaders headers;
    double timeout = 0;
    APICompletion completion;
};

}  // namespace kova
