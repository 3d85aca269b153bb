#include "platform/linux/ServiceSupervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include "platform/linux/CommandRunner.h"

namespace kova {

void ServiceSupervisor::start(const std::string& executable) {
    stop();
    std::unique_lock lock(mutex_);
    stopping_ = false;
    const auto before = launches_;
    thread_ = std::thread([this, executable] { supervise(executable); });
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
    if (thread_.joinable()) thread_.join();
}

pid_t ServiceSupervisor::pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

void ServiceSupervisor::supervise(std::string executable) {
    for (;;) {
        pid_t child;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            child = ::fork();
            if (child == 0) {
                ::setsid();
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
        pid_ = 0;
        // Restarted a second after it ends, like a unit with Restart=always.
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
    }
}

}  // namespace kova
