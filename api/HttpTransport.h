// The HTTP port: asynchronous requests whose results arrive on the main queue.
// The application's backend client races requests over it; downloads stream through
// it into files. Production uses CurlHttpTransport; tests use a scripted fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/HttpHeaders.h"
#include "core/Error.h"

namespace kova {

// Transport failures carry this domain. Codes follow the platform's URL error numbers so
// that callers can tell a cancellation or a timeout from other failures.
inline constexpr const char* kHttpTransportErrorDomain = "HttpTransportErrorDomain";

enum HttpTransportErrorCode : long {
    kHttpErrorUnknown = -1,
    kHttpErrorCancelled = -999,
    kHttpErrorBadURL = -1000,
    kHttpErrorTimedOut = -1001,
    kHttpErrorCannotFindHost = -1003,
    kHttpErrorCannotConnect = -1004,
    kHttpErrorConnectionLost = -1005,
    kHttpErrorResponseTooLarge = -1103,
    kHttpErrorSecureConnectionFailed = -1200,
    kHttpErrorCannotWriteFile = -3003,
};

[[nodiscard]] inline Error httpTransportError(long code, std::string message) {
    return Error{kHttpTransportErrorDomain, code, std::move(message)};
}

[[nodiscard]] inline bool isHttpCancellation(const Error& e) {
    return e.domain == kHttpTransportErrorDomain && e.code == kHttpErrorCancelled;
}

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    // Absolute http or https URL.
    std::string url;
    HttpHeaders headers;
    // Request body; absent sends none (a POST without body sends an empty one).
    std::optional<std::string> body;
    // Idle timeout in seconds: the request fails when connecting takes longer, or when
    // no byte moves for this long. A transfer that keeps moving never times out.
    // Zero or less means 60 seconds.
    double timeoutSeconds = 60;
    // Follow redirects (http and https only). Off by default: the extra header fields,
    // tokens among them, would travel to whatever host the redirect names.
    bool followRedirects = false;

    // Streaming download: when set, the response body is written to this file (mode
    // 0600) instead of HttpResponse::body.
    std::string bodyFilePath;
    // With bodyFilePath: a 206 answer appends to the existing file (send "Range" and
    // "If-Range" in `headers`); any other answer replaces the file's content, so an
    // ignored range never leaves a corrupt file behind.
    bool appendToBodyFile = false;
    // Called on the main queue while the body arrives, with the bytes received in this
    // transfer and the bytes expected (-1 when the server did not say). Calls are
    // coalesced; the last one comes before the completion. Optional.
    std::function<void(std::int64_t received, std::int64_t expected)> progress;
    // Called on the main queue once the status and fields of the final response have
    // arrived (no body), before any progress call for it. Downloads take the validators
    // they resume with from here, since a transfer that breaks off gives only an error.
    // Optional.
    std::function<void(const HttpResponse& head)> responseHead;
    // Largest body accepted, in bytes; 0 takes the transport's limit. A longer body
    // fails the request with kHttpErrorResponseTooLarge (a file download leaves what
    // it wrote, as any broken transfer does).
    std::int64_t maxBodyBytes = 0;
};

struct HttpResponse {
    long status = 0;
    // Fields of the final response (after redirects and "100 Continue").
    HttpHeaders headers;
    // The body, unless it went to HttpRequest::bodyFilePath.
    std::string body;
};

using HttpCompletion = std::function<void(Result<HttpResponse>)>;

// One request in flight. Thread-safe; cancelling twice or after completion is harmless.
class HttpTask {
  public:
    virtual ~HttpTask() = default;
    // Stops the transfer. A task that has not completed yet then completes with
    // kHttpErrorCancelled; a result that was already on its way to the main queue
    // may still arrive instead. Either way the completion runs exactly once.
    virtual void cancel() = 0;
};

class HttpTransport {
  public:
    virtual ~HttpTransport() = default;

    // Starts a request; callable from any thread. `completion` runs exactly once, on the
    // main queue, never from within start(): with the response (any status, 4xx and 5xx
    // included) or with a transport error. The returned task may be dropped; the request
    // still runs to its end.
    virtual std::shared_ptr<HttpTask> start(HttpRequest request, HttpCompletion completion) = 0;

    // No connection made before this call serves a later request: idle ones close now,
    // busy ones once their request ends (which it does as usual). For a change of the
    // network path, such as a tunnel coming up or going down: a kept connection's
    // packets would take the new path with the old source address and never be
    // answered. Callable from any thread.
    virtual void dropConnections() = 0;
};

}  // namespace kova
