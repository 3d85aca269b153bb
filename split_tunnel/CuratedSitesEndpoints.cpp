/*
 * Builds the two backend requests and hands them to the shared transport. Fetching turns each
 * outcome into one Result: a transport error passes through, while an unusable status or body
 * becomes an error in this class's own domain. Submitting serializes its JSON body first and sends
 * nothing if that fails.
 */
#include "split_tunnel/CuratedSitesEndpoints.h"

#include "core/Json.h"

namespace kova {
namespace {

// The base with the path appended, one "/" between them.
std::string urlAtBase(std::string base, const char* path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes are gone by now and the path brings its own, so "base", "base/" and
    // "base//" all give "base/bypass/curated".
    return base + path;
}

}  // namespace

void CuratedSitesEndpoints::fetchCurated(CuratedFetchStyle style,
                                         std::function<void(Result<std::string>)> completion) {
    HttpRequest request;
    request.method = "GET";
    // The base is asked for on each request, so a changed base applies from the next call on.
    request.url = urlAtBase(currentBase_(), "/bypass/curated");
    if (style == CuratedFetchStyle::Window) {
        request.timeoutSeconds = 10;
        request.headers.set("User-Agent", "KOVA/1.0");
        request.headers.set("Cache-Control", "no-cache");
    }
    // The callback owns the completion and captures nothing of this object, so a late answer does
    // not touch it.
    session_.start(std::move(request),
                   [completion = std::move(completion)](Result<HttpResponse> result) {
                       if (!result) return completion(result.error());
                       HttpResponse& response = result.value();
                       if (response.status != 200) {
                           return completion(Error{kCuratedSitesErrorDomain, response.status,
                                                   "HTTP " + std::to_string(response.status)});
                       }
                       // Code 0 sets an empty 200 answer apart from the errors above, which carry
                       // the HTTP status.
                       if (response.body.empty()) {
                           return completion(Error{kCuratedSitesErrorDomain, 0, "empty answer"});
                       }
                       completion(std::move(response.body));
                   });
}

void CuratedSitesEndpoints::submitDomain(const std::string& domain, const std::string& list,
                                         const std::string& token) {
    auto body = serializeJson(Json{{"domain", domain}, {"list", list.empty() ? "black" : list}});
    if (!body) return;  // not valid UTF-8: nothing the backend could read
    HttpRequest request;
    request.method = "POST";
    request.url = urlAtBase(currentBase_(), "/bypass/submit");
    request.headers.set("Content-Type", "application/json");
    request.headers.set("x-auth-token", "Bearer " + token);
    request.body = std::move(*body);
    request.timeoutSeconds = 8;
    session_.start(std::move(request), [](Result<HttpResponse>) {});
}

}  // namespace kova
