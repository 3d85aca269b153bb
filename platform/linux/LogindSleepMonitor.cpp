/*
 * Listens for logind's sleep signal on a thread of its own and, separately, takes and gives back a
 * lock that delays sleep. Starting opens the bus, adds the signal match and creates an eventfd
 * before the thread begins. A signal goes from the bus callback to prepareForSleep(), which posts
 * the matching handler to the main queue along with a shared live flag. Stopping clears the flag,
 * wakes the thread through the eventfd, joins it and only then frees what it used. The sleep lock
 * is independent of this and outlasts stop().
 */
#include "platform/linux/LogindSleepMonitor.h"

#include <fcntl.h>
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
        // sd-bus stores a "b" value as a full int, so a bool here would be too small for it.
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0)
            static_cast<LogindSleepMonitor*>(self)->prepareForSleep(sleeping != 0);
        return 0;
    }
};

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// logind answers at once; a hung bus must not hold the main queue for long.
constexpr std::uint64_t kInhibitCallTimeoutUsec = 1'000'000;
}  // namespace

int LogindSleepMonitor::openBus(sd_bus** bus) const {
    if (busAddress_.empty()) return sd_bus_open_system(bus);
    int r = sd_bus_new(bus);
    if (r >= 0) r = sd_bus_set_address(*bus, busAddress_.c_str());
    // Makes sd-bus send the Hello call a message bus expects first; otherwise the address would be
    // treated as a direct peer.
    if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
    if (r >= 0) r = sd_bus_start(*bus);
    if (r < 0) *bus = sd_bus_unref(*bus);
    return r;
}

// Calling this while a lock is held changes nothing. Each step runs only if the one before it
// worked, and the shared cleanup accepts pointers that are still null.
bool LogindSleepMonitor::holdSleep() {
    if (inhibitFd_ >= 0) return true;
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string problem;
    int r = openBus(&bus);
    if (r < 0) problem = std::string("cannot reach the system bus: ") + std::strerror(-r);
    if (problem.empty()) {
        r = sd_bus_message_new_method_call(bus, &call, kLogind, kLogindPath, kLogindManager,
                                           "Inhibit");
        if (r >= 0)
            r = sd_bus_message_append(call, "ssss", "sleep", "KOVA",
                                      "Disconnecting the VPN before sleep", "delay");
        if (r >= 0) r = sd_bus_call(bus, call, kInhibitCallTimeoutUsec, &error, &reply);
        int fd = -1;
        if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
        // The descriptor belongs to the reply message: keep a copy of our own.
        if (r >= 0) {
            // Takes the lowest free descriptor from 3 up, so the lock can't land on a standard
            // stream. This must happen before the reply is freed, which closes the message's own
            // copy.
            inhibitFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (inhibitFd_ < 0) r = -errno;
        }
        if (r < 0)
            problem = std::string("logind refused the delay lock: ") +
                      (error.message ? error.message : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    if (!problem.empty()) {
        if (!holdFailureLogged_)
            log_.write("KOVA: sleep cannot be held back for the disconnect (" + problem + ")");
        holdFailureLogged_ = true;
        return false;
    }
    return true;
}

void LogindSleepMonitor::releaseSleep() {
    if (inhibitFd_ < 0) return;
    ::close(inhibitFd_);
    // With the descriptor closed logind no longer waits for it, and -1 makes the next holdSleep()
    // ask for a new lock.
    inhibitFd_ = -1;
}

std::string LogindSleepMonitor::connect() {
    int r = openBus(&bus_);
    if (r < 0) return std::string("cannot reach the system bus: ") + std::strerror(-r);
    r = sd_bus_match_signal(bus_, &match_, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
                            &SignalCallback::onPrepareForSleep, this);
    if (r < 0) return std::string("cannot subscribe to logind: ") + std::strerror(-r);
    return {};
}

bool LogindSleepMonitor::start(Handlers handlers) {
    stop();
    // stop() has joined any earlier thread, so nothing reads the handlers while they are replaced.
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
    // Each run gets a new flag: events still queued from an earlier run hold the old one, which
    // stays false.
    live_ = std::make_shared<std::atomic<bool>>(true);
    thread_ = std::thread(&LogindSleepMonitor::run, this);
    return true;
}

void LogindSleepMonitor::stop() {
    // Cleared first, so events already queued do nothing when their turn comes.
    if (live_) live_->store(false);
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof(one));
        thread_.join();
    }
    // These may be released only after the join, since run() uses them until it returns. After a
    // failed start there is no thread and they may be null, which the unref calls accept.
    match_ = sd_bus_slot_unref(match_);
    bus_ = sd_bus_flush_close_unref(bus_);
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
}

void LogindSleepMonitor::prepareForSleep(bool sleeping) {
    auto handler = sleeping ? handlers_.willSleep : handlers_.didWake;
    if (!handler) return;
    // The call captures copies and not the monitor itself, so it can still run after the monitor
    // is gone.
    queue_.post([live = live_, handler] {
        if (live->load()) handler();
    });
}

void LogindSleepMonitor::run() {
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        // More messages may already be buffered inside sd-bus, where poll() can't see them, so
        // processing repeats until it reports nothing left to do.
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
        // Only stop() writes to this eventfd, so activity on it ends the thread.
        if (fds[1].revents != 0) return;
    }
}

}  // namespace kova
