// One running application per user session. The first start holds a lock file and
// listens on a Unix socket beside it, both in a folder of this user's own under
// $XDG_RUNTIME_DIR; a later start finds the lock taken and hands its request (a file
// to open, or "show") to the running one over the socket instead of starting a second
// controller against the same helper.
//
// Requests are one line of at most kMaxInstanceRequestBytes; a peer of another user is
// closed unheard (the folder and socket already admit this user alone). Lifetime: the
// listener stops when destroyed; its handler is called on the given main queue, never
// after that.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "core/MainQueue.h"

namespace kova {

inline constexpr std::size_t kMaxInstanceRequestBytes = 8192;

// What a start asks of the running instance.
struct InstanceRequest {
    // A profile file to open (an absolute path); none: show the window.
    std::optional<std::string> openFile;
};

[[nodiscard]] std::string encodeInstanceRequest(const InstanceRequest& request);
// None for anything that is not one request line.
[[nodiscard]] std::optional<InstanceRequest> decodeInstanceRequest(const std::string& line);

class InstanceListener {
  public:
    using Handler = std::function<void(InstanceRequest)>;
    InstanceListener(int lockFd, int listenFd, MainQueue& queue, Handler handler);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

  private:
    void run();
    void serve(int connection);

    int lockFd_;
    int listenFd_;
    int stopFd_;
    MainQueue& queue_;
    Handler handler_;
    std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
    std::thread thread_;
};

// The outcome of a start: this process is the instance (it listens), or another one
// is running and took the requests.
struct InstanceClaim {
    std::unique_ptr<InstanceListener> listener;  // set when this process is the instance
    bool handedOver = false;                     // the running instance took the requests
};

// `folder`: the per-user folder for the lock and socket (made 0700 when missing; an
// existing one must belong to this user and admit no one else). Errors mean neither
// could be done (the caller then runs without the single-instance rule).
[[nodiscard]] Result<InstanceClaim> claimSingleInstance(
    const std::string& folder, const std::vector<InstanceRequest>& requests, MainQueue& queue,
    InstanceListener::Handler handler);

// "$XDG_RUNTIME_DIR/kova", none without an absolute XDG_RUNTIME_DIR.
[[nodiscard]] std::optional<std::string> defaultInstanceFolder();

}  // namespace kova
