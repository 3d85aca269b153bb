/*
 * Plays scripted HTTP results through a queue. start() picks a rule, stores the request and its
 * completion as a record, and posts a delivery if the rule answers or fails. Cancelling and
 * completing by hand post deliveries too, so several may be pending for one call; the first to run
 * completes it and the rest do nothing. Records are appended and never removed, which keeps an
 * index valid as the handle to its call.
 */
#include "tests/support/FakeHttpTransport.h"

#include <utility>

namespace kova::test {

struct FakeHttpTransport::State : std::enable_shared_from_this<State> {
    explicit State(MainQueue& q) : queue(q) {}

    struct Record {
        Call call;
        HttpCompletion completion;
    };

    MainQueue& queue;
    std::vector<std::pair<std::string, Behaviour>> rules;
    // A deque, because push_back leaves references to its elements valid: one returned by call()
    // survives later start() calls.
    std::deque<Record> records;

    // Delivers now, on the queue; ignored once the call completed.
    void deliver(std::size_t index, Result<HttpResponse> result) {
        Record& record = records.at(index);
        if (record.call.completed) return;
        // The call is marked completed and its completion moved out before that runs, so code
        // inside it already sees the call as finished.
        record.call.completed = true;
        auto completion = std::move(record.completion);
        record.completion = nullptr;
        completion(std::move(result));
    }

    void deliverLater(std::size_t index, Result<HttpResponse> result, Duration after) {
        // The weak pointer lets queued deliveries outlive the state: once it is gone they do
        // nothing, and the completion is not called.
        queue.postAfter(after, [weak = weak_from_this(), index, result = std::move(result)] {
            if (auto self = weak.lock()) self->deliver(index, result);
        });
    }
};

namespace {

class FakeTask final : public HttpTask {
  public:
    explicit FakeTask(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}
    void cancel() override { onCancel_(); }

  private:
    std::function<void()> onCancel_;
};

}  // namespace

FakeHttpTransport::Behaviour FakeHttpTransport::silent() {
    return {};
}

FakeHttpTransport::Behaviour FakeHttpTransport::answer(long status, std::string body,
                                                       double afterSeconds) {
    Behaviour b;
    b.kind = Behaviour::Kind::Answer;
    b.after = secondsToDuration(afterSeconds);
    b.response.status = status;
    b.response.body = std::move(body);
    return b;
}

FakeHttpTransport::Behaviour FakeHttpTransport::fail(Error error, double afterSeconds) {
    Behaviour b;
    b.kind = Behaviour::Kind::Fail;
    b.after = secondsToDuration(afterSeconds);
    b.error = std::move(error);
    return b;
}

FakeHttpTransport::Behaviour FakeHttpTransport::refuse(double afterSeconds) {
    return fail(httpTransportError(kHttpErrorCannotConnect, "Could not connect to the server."),
                afterSeconds);
}

FakeHttpTransport::FakeHttpTransport(MainQueue& queue) : state_(std::make_shared<State>(queue)) {}

FakeHttpTransport::~FakeHttpTransport() = default;

void FakeHttpTransport::on(std::string urlPrefix, Behaviour behaviour) {
    state_->rules.emplace_back(std::move(urlPrefix), std::move(behaviour));
}

std::shared_ptr<HttpTask> FakeHttpTransport::start(HttpRequest request, HttpCompletion completion) {
    Behaviour behaviour;
    for (const auto& [prefix, rule] : state_->rules) {
        // There is no break, so a later match overwrites an earlier one: with rules for "a" and
        // then "ab", a request for "abc" gets the second.
        if (request.url.starts_with(prefix)) behaviour = rule;
    }
    const std::size_t index = state_->records.size();
    state_->records.push_back(
        {Call{std::move(request), state_->queue.now(), false, false}, std::move(completion)});
    if (behaviour.kind == Behaviour::Kind::Answer) {
        state_->deliverLater(index, behaviour.response, behaviour.after);
    } else if (behaviour.kind == Behaviour::Kind::Fail) {
        state_->deliverLater(index, behaviour.error, behaviour.after);
    }
    return std::make_shared<FakeTask>([weak = std::weak_ptr<State>(state_), index] {
        auto state = weak.lock();
        // Cancelling after completion changes nothing. Otherwise the flag is set at once, but the
        // error comes through the queue. An answer due at 5 s in a call cancelled at 2 s stays
        // posted and is ignored when it runs.
        if (!state || state->records.at(index).call.completed) return;
        state->records.at(index).call.cancelled = true;
        state->deliverLater(index, httpTransportError(kHttpErrorCancelled, "cancelled"),
                            Duration::zero());
    });
}

std::size_t FakeHttpTransport::callCount() const {
    return state_->records.size();
}

const FakeHttpTransport::Call& FakeHttpTransport::call(std::size_t index) const {
    return state_->records.at(index).call;
}

std::optional<std::size_t> FakeHttpTransport::findCall(const std::string& prefix) const {
    for (std::size_t i = 0; i < state_->records.size(); ++i) {
        if (state_->records[i].call.request.url.starts_with(prefix)) return i;
    }
    return std::nullopt;
}

bool FakeHttpTransport::complete(std::size_t index, Result<HttpResponse> result) {
    // True means that the call was still pending when asked; a delivery already queued may run
    // first and win. An unknown index throws from at().
    if (state_->records.at(index).call.completed) return false;
    state_->deliverLater(index, std::move(result), Duration::zero());
    return true;
}

}  // namespace kova::test
