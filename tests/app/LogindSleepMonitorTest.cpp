// The logind sleep monitor against a real D-Bus daemon the test starts on a private
// socket, where the test plays logind and sends PrepareForSleep; and without a bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "platform/linux/LogindSleepMonitor.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"

namespace kova::test {
namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// A bus daemon of the test's own, ended with the test.
class PrivateBus {
  public:
    explicit PrivateBus(const TempDir& dir) {
        const std::string config = dir.file("bus.conf");
        const std::string text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
            dir.file("bus") +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
            "send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n";
        if (writeFileAtomically(config, text)) return;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const std::string configArg = "--config-file=" + config;
            ::execl(kDbusDaemon, kDbusDaemon, configArg.c_str(), "--nofork", "--print-address=1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The daemon prints its address once it listens.
        std::string line;
        char c = 0;
        pollfd ready{out[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&ready, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        address_ = line;
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// Plays logind on the bus: owns its name, sends PrepareForSleep and hands out delay
// locks as logind does (the write end of a pipe whose read end it watches).
class FakeLogind {
  public:
    explicit FakeLogind(const std::string& address) {
        ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
              sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", kVtable, this) >= 0;
    }
    ~FakeLogind() {
        sd_bus_flush_close_unref(bus_);
        for (int fd : watched_) ::close(fd);
    }
    bool ok() const { return ok_; }

    // Answers bus traffic until one Inhibit call was served, or 10 s passed. Run on a
    // thread of its own while the monitor waits for the answer.
    void serveOneInhibit() {
        const std::size_t before = inhibits.size();
        for (int i = 0; i < 100 && inhibits.size() == before; ++i) {
            if (sd_bus_process(bus_, nullptr) > 0) continue;
            sd_bus_wait(bus_, 100'000);
        }
    }
    // Every lock handed out has been let go (its write end closed everywhere).
    // The bus may still hold a copy of a lock for a moment after the holder closed it,
    // so a release is waited for up to `withinMs`.
    bool allReleased(int withinMs = 0) const {
        for (int fd : watched_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, withinMs) != 1 || !(p.revents & POLLHUP)) return false;
        }
        return true;
    }

    // "what|who|mode" of each Inhibit call.
    std::vector<std::string> inhibits;
    bool prepareForSleep(bool sleeping) {
        return sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", "b", sleeping ? 1 : 0) >= 0 &&
               sd_bus_flush(bus_) >= 0;
    }

  private:
    static int onInhibit(sd_bus_message* call, void* self, sd_bus_error*) {
        auto* logind = static_cast<FakeLogind*>(self);
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
        logind->watched_.push_back(ends[0]);
        logind->inhibits.push_back(std::string(what) + "|" + who + "|" + mode);
        r = sd_bus_reply_method_return(call, "h", ends[1]);
        ::close(ends[1]);
        return r;
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::vector<int> watched_;
};

TEST(LogindSleepMonitorTest, PrepareForSleepBecomesSleepAndWake) {
    if (::access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address().empty()) << "the private bus did not start";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok());

    WaitableQueue queue;
    RecordingLog log;
    std::vector<std::string> events;
    LogindSleepMonitor monitor(queue, log, bus.address());
    ASSERT_TRUE(
        monitor.start({[&] { events.push_back("sleep"); }, [&] { events.push_back("wake"); }}));
    ASSERT_TRUE(logind.prepareForSleep(true));
    ASSERT_TRUE(queue.pumpUntil([&] { return events.size() == 1; }));
    ASSERT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(queue.pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"sleep", "wake"}));

    // Stopped: nothing more arrives.
    monitor.stop();
    ASSERT_TRUE(logind.prepareForSleep(true));
    queue.pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(events.size(), 2u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogindSleepMonitorTest, TheSleepHoldIsADelayLockKeptUntilReleased) {
    if (::access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address().empty()) << "the private bus did not start";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok());

    WaitableQueue queue;
    RecordingLog log;
    LogindSleepMonitor monitor(queue, log, bus.address());
    std::thread serve([&] { logind.serveOneInhibit(); });
    const bool held = monitor.holdSleep();
    serve.join();
    ASSERT_TRUE(held) << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(logind.inhibits, (std::vector<std::string>{"sleep|KOVA|delay"}));
    EXPECT_FALSE(logind.allReleased());
    // Held already: logind is not asked again.
    EXPECT_TRUE(monitor.holdSleep());
    EXPECT_EQ(logind.inhibits.size(), 1u);

    monitor.releaseSleep();
    EXPECT_TRUE(logind.allReleased(5000));
    monitor.releaseSleep();  // nothing held: harmless
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogindSleepMonitorTest, WithoutABusOneLineAndNoEvents) {
    TempDir dir;
    WaitableQueue queue;
    RecordingLog log;
    LogindSleepMonitor monitor(queue, log, "unix:path=" + dir.file("no-bus"));
    EXPECT_FALSE(monitor.start({[] { FAIL(); }, [] { FAIL(); }}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("sleep and wake events are unavailable"), std::string::npos);
    // Nor can sleep be held back: said once, however often it is asked.
    EXPECT_FALSE(monitor.holdSleep());
    EXPECT_FALSE(monitor.holdSleep());
    monitor.releaseSleep();
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[1].find("sleep cannot be held back"), std::string::npos);
}

}  // namespace
}  // namespace kova::test
