// The HTTP port on libcurl's multi interface: one worker thread drives every transfer
// and posts results to the main queue. Server certificates are always verified.
//
// Timeouts are idle timeouts (connect time, then no bytes moving), never a limit on the
// whole transfer, so a large download runs as long as data keeps flowing.
//
// Lifetime: the main queue must outlive this object. Destroying it cancels every
// unfinished request (each completes with kHttpErrorCancelled, posted to the main
// queue) and joins the worker; requests started during destruction complete likewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "api/HttpTransport.h"
#include "core/MainQueue.h"

namespace kova {

// Bounds on what one response may bring; a request's own maxBodyBytes wins.
struct CurlTransportLimits {
    // Bodies kept in memory: every API reply, the directory the largest (~3 MB).
    std::int64_t maxBodyBytes = 32ll * 1024 * 1024;
    // Bodies streamed into a file (downloads, installer packages).
    std::int64_t maxFileBodyBytes = 4ll * 1024 * 1024 * 1024;
    // Status line and fields of one response, all lines together.
    std::size_t maxHeaderBytes = 256 * 1024;
};

class CurlHttpTransport final : public HttpTransport {
  public:
    using Limits = CurlTransportLimits;

    explicit CurlHttpTransport(MainQueue& queue, Limits limits = {});
    ~CurlHttpTransport() override;
    CurlHttpTransport(const CurlHttpTransport&) = delete;
    CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

    std::shared_ptr<HttpTask> start(HttpRequest request, HttpCompletion completion) override;
    void dropConnections() override;

  private:
    struct Shared;
    class Transfer;

    void run();

    MainQueue& queue_;
    Limits limits_;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

}  // namespace kova
