// One run of OpenVPN with its management channel. The helper listens on a Unix
// socket in its private folder and OpenVPN connects to it ("management-client"),
// so the channel exists before OpenVPN starts and only that child (checked by
// its process id) can use it; OpenVPN waits on hold until the helper has asked
// for state, byte-count and log notifications.
//
// Threading: start() and the destructor run on the helper's main queue thread
// (which forks OpenVPN and outlives it). Events and the exit are delivered on
// the session's own thread, in order, the exit last; send() and stop() may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/Error.h"
#include "helper/ManagementProtocol.h"
#include "helper/OpenVpnChild.h"
#include "ipc/UnixSocket.h"

namespace kova::helper {

struct SessionSettings {
    std::string openVpnPath;
    std::string configPath;
    std::string managementSocketPath;  // named in the configuration's "management" line
    std::string recordPath;
};

struct SessionHandlers {
    std::function<void(const MgmtEvent&)> event;
    std::function<void(const std::string& howItEnded)> exited;
};

class OpenVpnSession {
  public:
    [[nodiscard]] static Result<std::unique_ptr<OpenVpnSession>> start(
        const SessionSettings& settings, SessionHandlers handlers);
    ~OpenVpnSession();
    OpenVpnSession(const OpenVpnSession&) = delete;
    OpenVpnSession& operator=(const OpenVpnSession&) = delete;

    // Sends one management command line (without its line end).
    void send(const std::string& command);
    // Asks OpenVPN to stop (SIGTERM) and kills it if it has not exited after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    pid_t pid() const { return child_.pid(); }

  private:
    OpenVpnSession(OpenVpnChild child, ipc::FileDescriptor listener, SessionHandlers handlers);
    void run();
    void wake();
    void readManagement(bool untilEnd);

    OpenVpnChild child_;
    ipc::FileDescriptor listener_;
    ipc::FileDescriptor wakeFd_;
    SessionHandlers handlers_;

    std::mutex mutex_;  // guards connection_ writes, pending_ and the stop request
    ipc::FileDescriptor connection_;
    std::string pending_;  // commands queued before OpenVPN connected
    std::optional<std::chrono::milliseconds> stopGrace_;
    std::atomic<bool> destroying_{false};
    ManagementLineReader lines_;
    std::thread thread_;
};

}  // namespace kova::helper
