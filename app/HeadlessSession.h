// The application without windows, until the desktop interface exists: with an
// account it signs in (storing the session in the secret store, as the windowed
// application does), fetches the identity and the directory, waits for the first
// probe run and prints the ranked servers. Without one it continues the stored
// session when the secret store holds one, else it prints what the caches hold.
//
// run() drives the main queue on the calling thread until the work is done or the
// time limit passes, so the queue must not be running elsewhere. The controller, the
// endpoints and the queue must outlive the session; one run per session.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "app/AppDelegate.h"
#include "app/HeadlessOptions.h"
#include "core/EventLoopMainQueue.h"

namespace kova {

class HeadlessSession {
  public:
    static constexpr Duration kTimeLimit = std::chrono::seconds(30);

    // `out` receives the results, `err` the reasons for failing.
    HeadlessSession(AppDelegate& app, EventLoopMainQueue& queue, std::ostream& out,
                    std::ostream& err, Duration timeLimit = kTimeLimit);

    // The process exit status: 0 when done, 1 when signing in, restoring the stored
    // session or fetching failed, or nothing finished within the time limit.
    [[nodiscard]] int run(const HeadlessOptions& options);

  private:
    int runSignedIn(const std::string& email, const std::string& password);
    int runStoredSession(const std::string& token);
    int runFromCaches();
    // Waits for the directory and the probe run, then prints the ranked servers.
    int finishDiscovery();
    // True once the identity fetch failed, the directory fetch ended, or a probe run did.
    bool discoverySettled() const;
    Duration remaining() const;

    AppDelegate& app_;
    EventLoopMainQueue& queue_;
    std::ostream& out_;
    std::ostream& err_;
    Duration timeLimit_;
    SteadyTime deadline_;
};

// The heading of the server list: what its order is and what the mark means.
inline constexpr const char* kServerListHeading =
    "Servers in ranking order (personal first, then directory priority); * marks the one "
    "kova would connect to:\n";

// The ranked servers, one per line: rank, title, "host:port", reach and round trip;
// the line of `pick` (a record of `ranked`) starts with "*".
[[nodiscard]] std::string rankedServerSummary(
    const ServerList& ranked, const std::optional<ServerRecord>& pick = std::nullopt);

}  // namespace kova
