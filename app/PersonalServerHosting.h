// What the VPN client needs to know about the personal server: whether it is hosting,
// a way to stop it, and a refresh of its status. Main queue only.
#pragma once

#include <functional>

namespace kova {

class PersonalServerHosting {
  public:
    virtual ~PersonalServerHosting() = default;
    virtual bool isHosting() const = 0;
    // Stops the server; the completion runs once, on the main queue, when it is stopped.
    virtual void stopHostingWithCompletion(std::function<void()> completion) = 0;
    // Asks the server for its current status (server mode was chosen).
    virtual void refreshStatus() = 0;
};

}  // namespace kova
