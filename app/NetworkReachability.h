// Whether the system has a usable route to the internet, and word when that changes.
// Call on the main queue; the handler is called there too, and never after stop().
#pragma once

#include <functional>
#include <optional>

namespace kova {

class NetworkReachability {
  public:
    using Handler = std::function<void(bool available)>;
    virtual ~NetworkReachability() = default;

    // Starts watching; `changed` receives the availability whenever it may have
    // changed. False when the monitor cannot be created (nothing will be reported).
    [[nodiscard]] virtual bool start(Handler changed) = 0;
    // The availability now; none when it cannot be read.
    [[nodiscard]] virtual std::optional<bool> currentAvailability() = 0;
    virtual void stop() = 0;
};

}  // namespace kova
