/*
 * One thread per start() forks the service, waits for it to end, pauses and forks again until told
 * to stop. The mutex covers the stop flag, the process id and the launch count; the condition
 * variable announces launches to start() and cuts the pause short for stop().
 */
#include "platform/linux/ServiceSupervisor.h"

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include "platform/linux/CommandRunner.h"

namespace kova {

namespace {

// In the forked child, before exec: system calls only.
bool confine(const ServiceConfinement& c) {
    if (!c.confined) return true;
    if (c.group &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(*c.group, *c.group, *c.group) != 0)) {
        return false;
    }
    // Each capability whose bit is clear is dropped: with only bit 12 set, 12 stays in the
    // bounding set and the others go.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if ((c.capabilities >> cap) & 1) continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace

void ServiceSupervisor::start(const std::string& executable, ServiceConfinement confinement) {
    stop();
    std::unique_lock lock(mutex_);
    stopping_ = false;
    // Counting attempts rather than watching pid_ means start() also returns when fork() fails or
    // the child ends at once. The new thread cannot launch before the wait below releases the
    // mutex.
    const auto before = launches_;
    thread_ = std::thread([this, executable, confinement] { supervise(executable, confinement); });
    // Returns once the first launch was tried, so pid() is meaningful at once.
    wake_.wait(lock, [&] { return launches_ != before; });
}

void ServiceSupervisor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    wake_.notify_all();
    // Joined without the mutex, which the thread needs to clear pid_ and see the flag.
    if (thread_.joinable()) thread_.join();
}

pid_t ServiceSupervisor::pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

void ServiceSupervisor::supervise(std::string executable, ServiceConfinement confinement) {
    for (;;) {
        pid_t child;
        {
            // The flag check, the fork and the recording of pid_ share one locked section, so
            // stop() either prevents the launch or finds a pid to signal.
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            child = ::fork();
            if (child == 0) {
                ::setsid();
                if (!confine(confinement)) ::_exit(126);
                char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
                ::execve(argv[0], argv, const_cast<char* const*>(kCommandEnvironment));
                ::_exit(127);
            }
            if (child > 0) pid_ = child;
            ++launches_;
        }
        wake_.notify_all();
        if (child > 0) {
            int status;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::unique_lock lock(mutex_);
        // A failed fork also comes through here and is retried after the same pause.
        pid_ = 0;
        // Restarted a second after it ends, like a unit with Restart=always.
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
    }
}

}  // namespace kova
