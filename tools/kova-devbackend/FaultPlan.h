// Faults the development backend injects on demand, per request path, so tests can
// exercise slow, failing, garbled and cut-off answers. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/Json.h"

namespace kova::devbackend {

struct Fault {
    // Wait this long before answering (interrupted when the server stops).
    int delayMs = 0;
    // Answer with this status instead of the real reply, with `body` when given, else
    // {"error": "injected fault"}.
    int status = 0;
    std::optional<std::string> body{};
    // Answer 200 with a body that is not JSON.
    bool malformed = false;
    // Downloads: send only this many body bytes of the answer, then drop the connection.
    long long cutAfterBytes = -1;
    // How many requests the fault applies to; negative: every request.
    int times = -1;

    bool answersEarly() const { return status != 0 || malformed; }
};

// Reads {"delay_ms", "status", "body", "malformed", "cut_after_bytes", "times"} ("body" a
// text, or any other JSON value sent as its serialisation); nothing when
// the value is not an object.
[[nodiscard]] std::optional<Fault> faultFromJson(const Json& value);

class FaultPlan {
  public:
    // `path` is the request path without query, as sent ("/api/login",
    // "/api/download/a file.pkg", "/bypass/curated"); "*" matches every path.
    void set(const std::string& path, const Fault& fault);
    void clear();

    // The fault for this request, counting it against `times`. An exact path wins over "*".
    [[nodiscard]] std::optional<Fault> take(const std::string& path);

  private:
    std::mutex mutex_;
    std::map<std::string, Fault> faults_;
};

}  // namespace kova::devbackend
