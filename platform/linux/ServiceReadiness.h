// Telling when a (re)started root service is ready: it accepts connections on its
// socket, and the process listening is the new one, not the one it replaced.
// Blocking; called on the installer's own thread.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>

namespace kova {

// The process listening on the Unix socket `path`, or nothing when nobody
// accepts connections there now.
[[nodiscard]] std::optional<pid_t> socketListenerPid(const std::string& path);

// Waits until a process other than `previous` accepts connections on `path`, at
// most `timeout`. Its process id, or nothing on timeout.
[[nodiscard]] std::optional<pid_t> waitForNewListener(const std::string& path,
                                                      std::optional<pid_t> previous,
                                                      std::chrono::milliseconds timeout);

// Ends the process `pid` when it runs `executable` (also as the "(deleted)" file
// an upgrade leaves behind): SIGTERM, and SIGKILL if it is still there after
// `grace`. Returns once it is gone, or at once when it runs something else.
void stopServiceProcess(pid_t pid, const std::string& executable,
                        std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace kova
