// The backend's curated site lists, at the API client's current base without the
// "/api" prefix: GET "/bypass/curated" and POST "/bypass/submit". The transport has no
// cookie store and no cache. Main queue only; completions come on the main queue.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/HttpTransport.h"
#include "core/Error.h"

namespace kova {

inline constexpr const char* kCuratedSitesErrorDomain = "CuratedSitesErrorDomain";

// Plain: the background refresh (session defaults, no extra header). Window: the
// settings window's fetch (10-second time-out, no cached answer, "User-Agent"
// "KOVA/1.0").
enum class CuratedFetchStyle { Plain, Window };

class CuratedSitesEndpoints {
  public:
    CuratedSitesEndpoints(HttpTransport& session, std::function<std::string()> currentBase)
        : session_(session), currentBase_(std::move(currentBase)) {}

    // The body of a 200 answer; a transport error, another status (code = status) or an
    // empty body is an error. The completion runs exactly once.
    void fetchCurated(CuratedFetchStyle style, std::function<void(Result<std::string>)> completion);

    // Reports a domain ("black" list when `list` is empty) with the session token.
    // Fire-and-forget: the answer and every failure are ignored.
    void submitDomain(const std::string& domain, const std::string& list, const std::string& token);

  private:
    HttpTransport& session_;
    std::function<std::string()> currentBase_;
};

}  // namespace kova
