// A router port mapping made on first use. The UPnP mapper brings an HTTP stack with
// it (libcurl, its TLS library, a completion thread); made lazily, a daemon that hosts
// nothing never loads it. Used on the controller's queue only, like what it makes.
#pragma once

#include <functional>
#include <memory>

#include "daemon/ServerPorts.h"

namespace kova::daemon {

class DeferredPortForwarding final : public PortForwarding {
  public:
    using Factory = std::function<std::unique_ptr<PortForwarding>()>;
    explicit DeferredPortForwarding(Factory make) : make_(std::move(make)) {}

    [[nodiscard]] bool open(int port, const std::optional<std::string>& extInterface) override {
        return made().open(port, extInterface);
    }
    void remove(int port) override { made().remove(port); }
    bool madeYet() const { return made_ != nullptr; }

  private:
    PortForwarding& made() {
        if (!made_) made_ = make_();
        return *made_;
    }

    Factory make_;
    std::unique_ptr<PortForwarding> made_;
};

}  // namespace kova::daemon
