// Network reachability from the kernel's routing table over rtnetlink: the network
// counts as available while a usable default route (IPv4 or IPv6, main table, not on a
// link that is down) exists. Route and link changes are watched on a thread of the
// adapter's own; a new availability is posted to the main queue.
//
// The sockets belong to the network namespace of the thread that calls start().
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/NetworkReachability.h"
#include "core/MainQueue.h"

namespace kova {

class NetlinkReachability final : public NetworkReachability {
  public:
    // `queue` must outlive the monitor.
    explicit NetlinkReachability(MainQueue& queue) : queue_(queue) {}
    ~NetlinkReachability() override { stop(); }
    NetlinkReachability(const NetlinkReachability&) = delete;
    NetlinkReachability& operator=(const NetlinkReachability&) = delete;

    [[nodiscard]] bool start(Handler changed) override;
    [[nodiscard]] std::optional<bool> currentAvailability() override;
    void stop() override;

  private:
    void watch(Handler changed, std::optional<bool> last);

    MainQueue& queue_;
    int eventsFd_ = -1;  // subscribed to route and link changes
    int dumpFd_ = -1;    // asks for the routing table; guarded by dumpMutex_
    int stopFd_ = -1;    // an eventfd that ends the watch
    std::mutex dumpMutex_;
    std::thread thread_;
    // Posted reports check this: none arrives after stop().
    std::shared_ptr<std::atomic<bool>> live_;
};

}  // namespace kova
