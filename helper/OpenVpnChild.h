// The OpenVPN process the helper runs: started with an argument vector (no
// shell, no PATH search, a fixed small environment), in its own process group,
// with a parent-death signal so that it never outlives the helper even when the
// helper is killed outright. Its process id and start time are recorded in the
// helper's private folder, so that a helper starting after a crash can stop an
// OpenVPN left behind (and only that process, not a reused id).
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"

namespace kova::helper {

class OpenVpnChild {
  public:
    // Must be called from a thread that lives as long as the child may run:
    // the parent-death signal fires when the forking thread ends.
    [[nodiscard]] static Result<OpenVpnChild> spawn(const std::vector<std::string>& argv,
                                                    const std::string& recordPath);
    OpenVpnChild(OpenVpnChild&& other) noexcept;
    OpenVpnChild& operator=(OpenVpnChild&&) = delete;
    ~OpenVpnChild();  // kills and reaps a child still running

    pid_t pid() const { return pid_; }
    // Readable when the child has exited.
    int pidfd() const { return pidfd_; }
    void signal(int sig) const;
    // Reaps the child if it has exited; its wait status, or nothing while it runs.
    std::optional<int> reap();
    bool reaped() const { return reaped_; }

  private:
    OpenVpnChild(pid_t pid, int pidfd, std::string recordPath)
        : pid_(pid), pidfd_(pidfd), recordPath_(std::move(recordPath)) {}
    pid_t pid_ = 0;
    int pidfd_ = -1;
    bool reaped_ = false;
    std::string recordPath_;
};

// Stops an OpenVPN recorded at `recordPath` by an earlier helper run, if it still
// runs as that same process; removes the record. True when one was stopped.
bool stopLeftoverOpenVpn(const std::string& recordPath);

// "exit status N" or "signal N" for a wait status.
[[nodiscard]] std::string describeWaitStatus(int status);

}  // namespace kova::helper
