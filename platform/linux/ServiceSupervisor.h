// Keeps one root service running as a child process where no service manager
// runs: starts it, restarts it a second after it exits, stops it on request or
// when destroyed. The child is held to what the service's unit would give it.
// Thread-safe.
#pragma once

#include <sys/types.h>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kova {

// What a unit's Group=, CapabilityBoundingSet= and NoNewPrivileges=yes do, for a
// service started without systemd.
struct ServiceConfinement {
    std::optional<gid_t> group;      // the primary group, no supplementary ones
    std::uint64_t capabilities = 0;  // bounding set, one bit per capability number
    bool confined = false;           // false: started as the supervisor runs
};

class ServiceSupervisor {
  public:
    ServiceSupervisor() = default;
    ~ServiceSupervisor() { stop(); }
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    // Starts `executable` (no arguments), replacing whatever this supervises now.
    // A child that cannot be confined as asked does not run (exit status 126).
    void start(const std::string& executable, ServiceConfinement confinement = {});
    // Terminates the child and stops restarting it.
    void stop();
    // The running child's process id, or 0.
    pid_t pid() const;

  private:
    void supervise(std::string executable, ServiceConfinement confinement);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    pid_t pid_ = 0;
    unsigned long launches_ = 0;
    std::thread thread_;
};

}  // namespace kova
