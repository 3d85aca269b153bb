// A scripted HTTP port for tests on the virtual-time queue. Each request's URL picks a
// behaviour by prefix (the last matching rule wins; none means silent): answer with a
// status, fail with a transport error, or stay silent, after a delay. Tests may also
// complete a pending call by hand. Cancelling a pending call completes it with the
// cancellation error, as the real adapter does. Completions run on the given queue,
// never from within start(). Main-queue (test thread) use only.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/HttpTransport.h"
#include "core/MainQueue.h"

namespace kova::test {

class FakeHttpTransport final : public HttpTransport {
  public:
    struct Behaviour {
        enum class Kind { Silent, Answer, Fail };
        Kind kind = Kind::Silent;
        Duration after{};
        HttpResponse response;
        Error error;
    };
    static Behaviour silent();
    static Behaviour answer(long status, std::string body = {}, double afterSeconds = 0);
    static Behaviour fail(Error error, double afterSeconds = 0);
    // A refused connection, the usual fast failure.
    static Behaviour refuse(double afterSeconds = 0);

    struct Call {
        HttpRequest request;
        SteadyTime startedAt;
        bool cancelled = false;  // cancel() reached it before it completed
        bool completed = false;
    };

    explicit FakeHttpTransport(MainQueue& queue);
    ~FakeHttpTransport() override;

    void on(std::string urlPrefix, Behaviour behaviour);

    std::shared_ptr<HttpTask> start(HttpRequest request, HttpCompletion completion) override;
    void dropConnections() override { ++dropCount_; }

    [[nodiscard]] std::size_t callCount() const;
    [[nodiscard]] const Call& call(std::size_t index) const;
    // Index of the first call whose URL starts with `prefix`, if any.
    [[nodiscard]] std::optional<std::size_t> findCall(const std::string& prefix) const;
    // Completes a pending call (posted to the queue). False if it already completed.
    bool complete(std::size_t index, Result<HttpResponse> result);
    // How often the connections were dropped.
    [[nodiscard]] int dropCount() const { return dropCount_; }

  private:
    struct State;
    std::shared_ptr<State> state_;
    int dropCount_ = 0;
};

}  // namespace kova::test
