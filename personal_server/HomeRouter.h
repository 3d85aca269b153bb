// The home router as the agent asks it, through one blocking object per background
// task: whether it answers, its WAN address, and its UDP mappings. Made by a factory
// on the background thread that uses it, and used by that thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kova {

class HomeRouter {
  public:
    virtual ~HomeRouter() = default;
    [[nodiscard]] virtual bool isAvailable() = 0;
    [[nodiscard]] virtual std::optional<std::string> externalIPAddress() = 0;
    [[nodiscard]] virtual std::optional<std::string> internalClientForUDPExternalPort(
        std::int32_t externalPort) = 0;
    // External and internal port the same; true once the router lists it for `internalIP`.
    [[nodiscard]] virtual bool addUDPMapping(std::int32_t port, const std::string& internalIP,
                                             const std::string& description) = 0;
};

class HomeRouterFactory {
  public:
    virtual ~HomeRouterFactory() = default;
    // A fresh router object; any thread.
    [[nodiscard]] virtual std::unique_ptr<HomeRouter> makeRouter() = 0;
};

}  // namespace kova
