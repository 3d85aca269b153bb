// Keeps one root service running as a child process where no service manager
// runs: starts it, restarts it a second after it exits, stops it on request or
// when destroyed. Thread-safe.
#pragma once

#include <sys/types.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kova {

class ServiceSupervisor {
  public:
    ServiceSupervisor() = default;
    ~ServiceSupervisor() { stop(); }
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    // Starts `executable` (no arguments), replacing whatever this supervises now.
    void start(const std::string& executable);
    // Terminates the child and stops restarting it.
    void stop();
    // The running child's process id, or 0.
    pid_t pid() const;

  private:
    void supervise(std::string executable);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    pid_t pid_ = 0;
    unsigned long launches_ = 0;
    std::thread thread_;
};

}  // namespace kova
