// What connection verification needs from the backend client: the address the
// backend sees for this machine, and the base address requests currently go to.
// Main queue only; the completion runs once, on the main queue.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/Error.h"
#include "core/Json.h"

namespace kova {

class GeoService {
  public:
    using GeoCompletion =
        std::function<void(std::optional<Json> reply, std::optional<Error> error)>;
    virtual ~GeoService() = default;
    // GET "/geo": the reply object ("ip", "country_code") or an error.
    virtual void fetchGeoWithCompletion(GeoCompletion completion) = 0;
    // The base address requests go to now.
    virtual std::string baseURL() const = 0;
};

}  // namespace kova
