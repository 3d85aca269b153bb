/*
 * Runs the backend from construction to shutdown and gives the owning program its hooks. The
 * constructor copies the scenario's initial replies into mutable state; start() obtains key
 * material, registers the routes, binds, and hands the listening socket to a background thread;
 * stop() wakes delayed requests and joins that thread. The setters and getters work on the same
 * state as the route handlers on the worker threads, so they lock the shared mutex or go through
 * the fault plan and account book, which lock themselves. The bound port and the certificates
 * exist only after start().
 */
#include "tools/kova-devbackend/DevBackend.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/Files.h"
#include "tools/kova-devbackend/DevBackendImpl.h"
#include "tools/kova-devbackend/Documents.h"

namespace kova::devbackend {

namespace {

constexpr std::chrono::seconds kReadTimeout{3};
constexpr time_t kKeepAliveTimeout = 3;
constexpr std::size_t kWorkerThreads = 32;

}  // namespace

void replyJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // If the body cannot be serialized, the client still gets the intended status, with an empty
    // object as the body.
    res.set_content(serializeJson(body).value_or("{}"), "application/json");
}

bool DevBackend::Impl::waitUnlessStopping(int ms) {
    std::unique_lock lock(mutex);
    // wait_for() returns the predicate's value, true once stopping is set, hence the negation. The
    // predicate also ignores spurious wakeups and ends the wait at once if the stop came first.
    // The mutex is released while waiting, so other requests proceed during a delay.
    return !stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

// An absent header reads as an empty string and takes the same path as an unknown token. On an
// empty result the 401 is already written, so the calling handler must return without touching the
// response.
std::optional<Account> DevBackend::Impl::requireSession(const httplib::Request& req,
                                                        httplib::Response& res) {
    auto account = accounts.accountForHeader(req.get_header_value("x-auth-token"));
    if (!account) replyJson(res, 401, Json{{"error", "Session expired"}});
    return account;
}

// The order sets the precedence: delay first, then status, then malformed. With delayMs 200 and
// status 500 and no body, the client waits 200 ms and gets a 500 with the stock error. With only a
// delay the result is false, and the real handler answers late.
bool DevBackend::Impl::applyFault(const Fault& fault, httplib::Response& res) {
    if (fault.delayMs > 0 && !waitUnlessStopping(fault.delayMs)) {
        replyJson(res, 503, Json{{"error", "stopping"}});
        return true;
    }
    if (fault.status != 0) {
        if (fault.body) {
            res.status = fault.status;
            res.set_content(*fault.body, "application/json");
        } else {
            replyJson(res, fault.status, Json{{"error", "injected fault"}});
        }
        return true;
    }
    if (fault.malformed) {
        res.status = 200;
        // The status and content type claim valid JSON while the text does not parse, so this
        // exercises a client's parsing rather than its status handling.
        res.set_content("{\"auth_token\": <garbled", "application/json");
        return true;
    }
    return false;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    std::string lower = name;
    // Header names are stored in lower case, so "X-Auth-Token" has to be folded before the lookup.
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(lower);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

DevBackend::DevBackend(DevBackendOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    const Scenario& scenario = impl_->options.scenario;
    impl_->verify = scenario.verify;
    impl_->personalServerLimit = scenario.personalServerLimit;
    // Only a null value selects the default. An empty object in the scenario is not null and is
    // served as given.
    impl_->versions = scenario.versions.is_null() ? defaultVersions() : scenario.versions;
    impl_->curated = scenario.curated.is_null() ? defaultCurated() : scenario.curated;
}

DevBackend::~DevBackend() {
    stop();
}

std::optional<Error> DevBackend::start() {
    // Routes are added once; a stopped backend is not restarted.
    if (impl_->pki) return Error{"DevBackend", -1, "already started"};
    // The key material doubles as the mark that start() has run. It is set before binding, so
    // after a failed bind another call is refused too and a new DevBackend is needed; a failure to
    // create the material leaves it unset.
    if (impl_->options.pki) {
        impl_->pki = impl_->options.pki;
    } else {
        auto pki = DevPki::create();
        if (!pki) return pki.error();
        impl_->pki = std::move(pki.value());
    }

    addControlRoutes(*impl_);
    addAccountRoutes(*impl_);
    addServiceRoutes(*impl_);
    addPersonalServerRoutes(*impl_);
    addDownloadRoutes(*impl_);

    // Slow clients must not hold the worker threads: a request's header and body
    // arrive within a few seconds or the connection is closed, and there are enough
    // workers that a handful of such clients leave the others served.
    impl_->server.set_read_timeout(kReadTimeout);
    impl_->server.set_keep_alive_timeout(kKeepAliveTimeout);
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };

    // The library's default adds SO_REUSEPORT, with which a second backend on a busy
    // port starts "successfully" and takes half of the first one's connections.
    impl_->server.set_socket_options([](int socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    const std::string& host = impl_->options.host;
    int port = impl_->options.port;
    // Cleared so that a failure which sets no errno is reported as "unknown reason" and not with a
    // leftover error from earlier code.
    errno = 0;
    // Port 0 lets the system choose and yields the chosen number. Both kinds of failure end up as
    // a port that is not positive, so one check below serves both.
    if (port == 0) {
        port = impl_->server.bind_to_any_port(host);
    } else if (!impl_->server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) {
        // The library closes its socket after a failed bind or listen; errno still
        // holds the reason.
        const int reason = errno;
        return Error{"DevBackend", reason,
                     "cannot listen on " + host + ":" + std::to_string(impl_->options.port) + ": " +
                         (reason != 0 ? std::strerror(reason) : "unknown reason")};
    }
    impl_->port = port;
    impl_->started = true;
    // Binding was done on the calling thread so that its errors can be returned from start(); this
    // thread only accepts connections. The port is stored before the thread exists, so handlers
    // can read it without the lock.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() only reaches a server that runs; wait for it so a quick stop never hangs.
    while (!impl_->server.is_running()) std::this_thread::yield();
    return std::nullopt;
}

// The order matters. The flag is set under the mutex so that a delay about to sleep cannot miss
// the wakeup, and the delays are woken before the join, which would otherwise last as long as the
// longest of them. Clearing started makes a second call return at once.
void DevBackend::stop() {
    if (!impl_->started) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopWake.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->started = false;
}

int DevBackend::port() const {
    return impl_->port;
}

std::string DevBackend::baseUrl() const {
    const std::string& host = impl_->options.host;
    bool ipv6 = host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

void DevBackend::setFault(const std::string& path, const Fault& fault) {
    impl_->faults.set(path, fault);
}

void DevBackend::clearFaults() {
    impl_->faults.clear();
}

void DevBackend::setVerifyOutcome(const Json& reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->verify = reply;
}

void DevBackend::setPersonalServerLimit(int limit) {
    std::lock_guard lock(impl_->mutex);
    impl_->personalServerLimit = limit;
}

void DevBackend::setVersions(const Json& reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->versions = reply;
}

void DevBackend::setCurated(const Json& reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->curated = reply;
}

std::optional<std::string> DevBackend::sessionFor(const std::string& email) {
    return impl_->accounts.sessionFor(email);
}

std::vector<Json> DevBackend::events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

std::vector<RecordedRequest> DevBackend::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, since workers may trim the deque as soon as it is
    // released.
    return {impl_->requests.begin(), impl_->requests.end()};
}

std::vector<RecordedRequest> DevBackend::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    std::lock_guard lock(impl_->mutex);
    std::copy_if(impl_->requests.begin(), impl_->requests.end(), std::back_inserter(matching),
                 [&](const RecordedRequest& r) { return r.path == path; });
    return matching;
}

std::vector<Json> DevBackend::submittedDomains() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->submissions;
}

std::vector<PersonalServer> DevBackend::personalServers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->personalServers;
}

std::string DevBackend::caPem() const {
    return impl_->pki ? impl_->pki->caPem() : std::string();
}

std::optional<Error> DevBackend::writeServerMaterial(const std::string& folder) const {
    if (!impl_->pki) return Error{"DevBackend", -1, "not started"};
    if (!makeDirectories(folder, 0700)) return Error{"DevBackend", -1, "cannot create " + folder};
    const DevPki& pki = *impl_->pki;
    // The table holds pointers into the key material, not copies; impl_ keeps that material alive
    // for the whole call.
    const std::pair<const char*, const std::string*> files[] = {
        {"ca.crt", &pki.caPem()},
        {"server.crt", &pki.server().certPem},
        {"server.key", &pki.server().keyPem},
        {"tls-crypt.key", &pki.tlsCryptKey()}};
    for (const auto& [name, text] : files) {
        // "server.key" and "tls-crypt.key" match and get 0600, while the two certificates get
        // 0644. The first failed write ends the loop and leaves the files already written in
        // place.
        const bool secret = std::string(name).find(".key") != std::string::npos;
        auto e = writeFileAtomically(joinPath(folder, name), *text, secret ? 0600 : 0644);
        if (e) return e;
    }
    return std::nullopt;
}

}  // namespace kova::devbackend
