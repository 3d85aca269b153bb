// What the VPN client needs to know about the personal server: whether it is hosting,
// and a way to stop it. Main queue only.
#pragma once

#include <functional>

namespace kova {

class PersonalServerHosting {
  public:
    virtual ~PersonalServerHosting() = default;
    virtual bool isHosting() const = 0;
    // Stops the server; the completion runs once, on the main queue, when it is stopped.
    virtual void stopHostingWithCompletion(std::function<void()> completion) = 0;
};

}  // namespace kova
