// The tunnel's traffic counters in the main window: read from the helper once a
// second, only while Connected and while the window is on screen. The timer stops
// itself as soon as either no longer holds.
#include <chrono>
#include <cstdint>

#include "app/AppDelegate.h"

namespace kova {

namespace {

constexpr auto kTrafficInterval = std::chrono::seconds(1);

// A counter as the helper reports it: a non-negative number.
std::optional<std::uint64_t> counterValue(const Json& info, const char* key) {
    const Json* value = jsonMember(info, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return std::nullopt;
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

bool AppDelegate::trafficStatsVisible() const {
    // isVisible() is false while the window is hidden, minimised or fully covered.
    return window_ && window_->isVisible();
}

void AppDelegate::startTrafficPolling() {
    stopTrafficPolling();
    if (connectionState != ConnectionState::Connected || !trafficStatsVisible()) return;
    scheduleTrafficTick();
    pollTrafficStats();
}

void AppDelegate::stopTrafficPolling() {
    trafficTimer.cancel();
    trafficTimer = TaskHandle();
}

void AppDelegate::scheduleTrafficTick() {
    trafficTimer = queue().postAfter(kTrafficInterval, guarded([this] {
                                         // The next tick first: the poll may stop the timer.
                                         scheduleTrafficTick();
                                         pollTrafficStats();
                                     }));
}

void AppDelegate::pollTrafficStats() {
    if (connectionState != ConnectionState::Connected || !trafficStatsVisible()) {
        stopTrafficPolling();
        return;
    }
    HelperClient* helper = helperClient();
    if (!helper) return;
    auto apply = guarded([this](const Json& info) {
        if (connectionState != ConnectionState::Connected) return;
        auto received = counterValue(info, "bytesReceived");
        auto sent = counterValue(info, "bytesSent");
        if (!received || !sent) return;
        if (MainWindowView* window = mainWindow()) window->updateTrafficStats(*received, *sent);
    });
    // The reply thread only hands the answer over to the main queue.
    helper->getStatusWithCompletion([&q = queue(), apply](std::string, Json info) {
        q.post([apply, info = std::move(info)] { apply(info); });
    });
}

}  // namespace kova
