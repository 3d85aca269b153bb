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

#include <memory>
#include <thread>

#include "api/HttpTransport.h"
#include "core/MainQueue.h"

namespace kova {

class CurlHttpTransport final : public HttpTransport {
  public:
    explicit CurlHttpTransport(MainQueue& queue);
    ~CurlHttpTransport() override;
    CurlHttpTransport(const CurlHttpTransport&) = delete;
    CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

    std::shared_ptr<HttpTask> start(HttpRequest request, HttpCompletion completion) override;

  private:
    struct Shared;
    class Transfer;

    void run();

    MainQueue& queue_;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

}  // namespace kova
