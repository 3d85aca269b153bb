// Internal: the state behind DevBackend and the route groups that serve it.
// Route handlers run on the HTTP library's worker threads; `mutex` guards the
// recorded and mutable fields, the books and the fault plan guard themselves.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/kova-devbackend/AccountBook.h"
#include "tools/kova-devbackend/DevBackend.h"
#include "tools/kova-devbackend/DevPki.h"
#include "tools/kova-devbackend/FaultPlan.h"

namespace kova::devbackend {

// A file served under "/download/" from memory (a published update package or its
// signature), with the validator its Range requests are checked against.
struct PublishedFile {
    std::shared_ptr<const std::string> content;
    std::string etag;
};

struct DevBackend::Impl {
    explicit Impl(DevBackendOptions opts)
        : options(std::move(opts)), accounts(options.scenario.accounts) {}

    DevBackendOptions options;
    AccountBook accounts;
    FaultPlan faults;
    std::shared_ptr<DevPki> pki;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    bool started = false;

    mutable std::mutex mutex;
    std::condition_variable stopWake;
    bool stopping = false;
    std::vector<Json> events;
    std::deque<RecordedRequest> requests;  // a ring of options.recording.maxRequests
    std::vector<Json> submissions;
    std::vector<PersonalServer> personalServers;
    long long nextServerId = 1001;
    Json verify;
    int personalServerLimit = 0;  // per account; 0: none
    Json versions;
    Json curated;
    std::map<std::string, PublishedFile> publishedFiles;
    long long publications = 0;

    // Waits `ms` milliseconds; false when the server began stopping meanwhile.
    bool waitUnlessStopping(int ms);

    // The account of the request's "x-auth-token"; answers 401 and gives nothing
    // when the header is missing or names no session.
    std::optional<Account> requireSession(const httplib::Request& req, httplib::Response& res);

    // Applies the delay of `fault`, then, when it answers early, writes that answer.
    // True when the response is complete.
    bool applyFault(const Fault& fault, httplib::Response& res);
};

void replyJson(httplib::Response& res, int status, const Json& body);

// The published file of that name, if any (UpdateRoutes.cpp).
std::optional<PublishedFile> publishedFile(DevBackend::Impl& impl, const std::string& name);

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
using FaultAwareHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const Fault&)>;

// `handler` behind the recording of the request and its planned fault.
httplib::Server::Handler guarded(DevBackend::Impl& impl, FaultAwareHandler handler);

// Registers a route whose requests are recorded (see RecordingLimits) and answered by a
// planned fault instead of `handler` when one applies. `method`: "GET", "POST", "DELETE".
void on(DevBackend::Impl& impl, const std::string& method, const std::string& pattern,
        RouteHandler handler);
// The same, for handlers that act on the rest of the fault themselves (a cut transfer).
void onWithFault(DevBackend::Impl& impl, const std::string& method, const std::string& pattern,
                 FaultAwareHandler handler);

// Route groups, each in its own file.
void addAccountRoutes(DevBackend::Impl& impl);         // login, cert, directory, web token
void addServiceRoutes(DevBackend::Impl& impl);         // geo, event, versions, curated lists
void addPersonalServerRoutes(DevBackend::Impl& impl);  // the six personal-server operations
void addDownloadRoutes(DevBackend::Impl& impl);        // files with Range and If-Range
void addControlRoutes(DevBackend::Impl& impl);         // the /debug endpoints

}  // namespace kova::devbackend
