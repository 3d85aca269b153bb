#include "platform/linux/LogindSleepMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kova {

struct LogindSleepMonitor::SignalCallback {
    static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0)
            static_cast<LogindSleepMonitor*>(self)->prepareForSleep(sleeping != 0);
        return 0;
    }
};

std::string LogindSleepMonitor::connect() {
    int r = 0;
    if (busAddress_.empty()) {
        r = sd_bus_open_system(&bus_);
    } else {
        r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, busAddress_.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0) r = sd_bus_start(bus_);
    }
    if (r < 0) return std::string("cannot reach the system bus: ") + std::strerror(-r);
    r = sd_bus_match_signal(bus_, &match_, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                            &SignalCallback::onPrepareForSleep, this);
    if (r < 0) return std::string("cannot subscribe to logind: ") + std::strerror(-r);
    return {};
}

bool LogindSleepMonitor::start(Handlers handlers) {
    stop();
    handlers_ = std::move(handlers);
    std::string problem = connect();
    if (problem.empty()) {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) problem = std::string("eventfd: ") + std::strerror(errno);
    }
    if (!problem.empty()) {
        log_.write("KOVA: sleep and wake events are unavailable (" + problem + ")");
        stop();
        return false;
    }
    live_ = std::make_shared<std::atomic<bool>>(true);
    thread_ = std::thread(&LogindSleepMonitor::run, this);
    return true;
}

void LogindSleepMonitor::stop() {
    if (live_) live_->store(false);
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof(one));
        thread_.join();
    }
    match_ = sd_bus_slot_unref(match_);
    bus_ = sd_bus_flush_close_unref(bus_);
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
}

void LogindSleepMonitor::prepareForSleep(bool sleeping) {
    auto handler = sleeping ? handlers_.willSleep : handlers_.didWake;
    if (!handler) return;
    queue_.post([live = live_, handler] {
        if (live->load()) handler();
    });
}

void LogindSleepMonitor::run() {
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) {
            log_.write(std::string("KOVA: sleep and wake events stopped: ") + std::strerror(-r));
            return;
        }
        std::uint64_t usec = UINT64_MAX;
        (void)sd_bus_get_timeout(bus_, &usec);
        int timeoutMs = -1;
        if (usec != UINT64_MAX) {
            // An absolute CLOCK_MONOTONIC time; polling again a little early is harmless.
            timeoutMs = 1000;
        }
        const int events = sd_bus_get_events(bus_);
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0},
                         {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
    }
}

}  // namespace kova
