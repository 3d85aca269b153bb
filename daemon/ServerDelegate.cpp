/*
 * Carries application requests from the IPC thread to the server controller, and the controller's
 * state changes back to the application. A request enters at handleRequest, is counted against its
 * connection's limits and is then dispatched to a protocol method, which posts a task that calls
 * the controller and replies. State changes return through pushState, which writes to the current
 * connection. The pending counts are changed from both threads, so a mutex guards them.
 */
#include "daemon/ServerDelegate.h"

#include <algorithm>

#include "core/LogText.h"
#include "daemon/StatusInfoJson.h"

namespace kova::daemon {

std::string daemonVersion(std::string_view buildNumber) {
    return buildNumber.empty() ? std::string("0") : std::string(buildNumber);
}

KOVAServerDelegate::KOVAServerDelegate(ServerControllerPorts ports, std::string serverDir,
                                       std::string_view buildNumber)
    : queue_(ports.queue),
      log_(ports.log),
      version_(daemonVersion(buildNumber)),
      controller_(std::make_unique<ServerController>(ports, std::move(serverDir))),
      refusals_(ports.log, kServerLogPrefix, ports.queue) {
    // The delegate is set first so that state changes during the restore already reach this
    // object. By now every member is built, which those callbacks need.
    controller_->setDelegate(this);
    controller_->restoreAtLaunch();
}

KOVAServerDelegate::~KOVAServerDelegate() {
    // Members are destroyed in reverse order, so appConnection_ goes before the controller; a
    // state change reported after that would reach a dead member.
    controller_->setDelegate(nullptr);
}

// Texts from the application (a path, an error naming it) can reach these lines, so
// each is escaped whole and cannot forge another.
void KOVAServerDelegate::log(const std::string& line) {
    log_.write(escapeControlCharacters(kServerLogPrefix + line));
}

void KOVAServerDelegate::configureWithServerBinary(
    const ServerConfigureRequest& request, std::function<void(ServerConfigureReply)> withReply) {
    // The request is copied into the task, since the caller's reference may be gone by the time it
    // runs.
    queue_.post([this, request, reply = std::move(withReply)] {
        log("configure (port " + std::to_string(request.port) + ")");
        const auto result = controller_->configureWithServerBinary(
            request.serverBinary, request.config, request.pki, request.port);
        reply(ServerConfigureReply{result.ok, result.portForwardOpen,
                                   result.ok ? std::nullopt : result.error});
    });
}

void KOVAServerDelegate::deconfigure(std::function<void(bool)> withReply) {
    queue_.post([this, reply = std::move(withReply)] {
        log("deconfigure");
        controller_->deconfigure();
        reply(true);
    });
}

void KOVAServerDelegate::startServer(std::function<void(ServerStartReply)> withReply) {
    queue_.post([this, reply = std::move(withReply)] {
        log("startServer");
        auto error = controller_->startServer();
        // Braces evaluate left to right, so the success flag is read before the error is moved
        // out.
        reply(ServerStartReply{!error, std::move(error)});
    });
}

void KOVAServerDelegate::stopServer(std::function<void(bool)> withReply) {
    queue_.post([this, reply = std::move(withReply)] {
        log("stopServer");
        controller_->stopServer();
        reply(true);
    });
}

// The clamp comes before the cast because narrowing alone could turn an invalid mode into a valid
// one: 4294967297 would become 1, but is clamped to 3.
void KOVAServerDelegate::setLANAccess(std::int64_t mode, const std::string& ownerCN,
                                      std::function<void(bool)> withReply) {
    queue_.post([this, mode, ownerCN, reply = std::move(withReply)] {
        log("setLANAccess " + std::to_string(mode));
        // Any value outside 0-2 stays outside, for the controller to map to "owner".
        controller_->setLANAccess(static_cast<int>(std::clamp<std::int64_t>(mode, -1, 3)), ownerCN);
        reply(true);
    });
}

void KOVAServerDelegate::getHostStatus(std::function<void(HostStatus)> withReply) {
    queue_.post([this, reply = std::move(withReply)] {
        const int state = controller_->state();
        reply(HostStatus{state, statusInfoJson(controller_->statusInfo())});
    });
}

void KOVAServerDelegate::getVersion(std::function<void(std::string)> withReply) {
    // Through the queue too: a connection's requests are answered in the order sent.
    queue_.post([this, reply = std::move(withReply)] { reply(version_); });
}

void KOVAServerDelegate::serverControllerDidChangeState(int state, const StatusInfo& info) {
    log("host state -> " + std::to_string(state));
    pushState(state, info);
}

void KOVAServerDelegate::pushState(int state, const StatusInfo& info) {
    if (!appConnection_) return;  // nobody to tell; the next connection asks or is told
    // A closed connection stays current until the task posted by connectionClosed runs, so a push
    // can still find it here.
    if (!appConnection_->isOpen()) {
        log("push state failed: the connection is closed");
        return;
    }
    ServerCallbackProxy(appConnection_).hostStateDidChange(state, statusInfoJson(info));
}

void KOVAServerDelegate::connectionOpened(
    const std::shared_ptr<ipc::ServerConnection>& connection) {
    // Setting the connection and sending the present state in one task leaves no gap in which a
    // state change could be missed.
    queue_.post([this, connection] {
        appConnection_ = connection;
        pushState(controller_->state(), controller_->statusInfo());
    });
}

void KOVAServerDelegate::connectionClosed(
    const std::shared_ptr<ipc::ServerConnection>& connection) {
    queue_.post([this, connection] {
        // A replaced connection closing late leaves the newer one current.
        if (appConnection_ == connection) appConnection_.reset();
    });
}

namespace {

// Roughly what a request's copy holds while it waits: its texts, and a little per value.
std::size_t heldBytes(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size() + 16;
    std::size_t n = 16;
    if (value.is_structured()) {
        // An object {"port": 1194} counts 16 for itself, 4 for the key and 16 for the number, 36
        // in all.
        for (const auto& [key, item] : value.items()) n += key.size() + heldBytes(item);
    }
    return n;
}

}  // namespace

void KOVAServerDelegate::handleRequest(const std::shared_ptr<ipc::ServerConnection>& connection,
                                       const ipc::Request& request) {
    const std::size_t bytes = heldBytes(request.arguments) + request.operation.size();
    {
        std::lock_guard lock(pendingMutex_);
        Pending& load = pending_[connection];
        if (load.requests >= kMaxPendingRequests || load.bytes + bytes > kMaxPendingBytes) {
            // The lookup above creates an entry for a connection that had none, so a first request
            // over the byte limit must not leave an empty one behind.
            if (load.requests == 0) pending_.erase(connection);
            connection->close();
            refusals_.throttled("pending", "request refused: too many requests waiting");
            return;
        }
        ++load.requests;
        load.bytes += bytes;
    }
    if (auto error = dispatchServerRequest(*this, connection, request)) {
        refusals_.throttled("request", "request refused: " + error->message);
    }
    // The queue runs tasks in order: this one follows the request's own.
    queue_.post([this, connection, bytes] {
        // Runs for requests that failed to dispatch too, so the count taken above is given back
        // either way.
        std::lock_guard lock(pendingMutex_);
        const auto it = pending_.find(connection);
        if (it == pending_.end()) return;
        --it->second.requests;
        it->second.bytes -= bytes;
        if (it->second.requests == 0) pending_.erase(it);
    });
}

}  // namespace kova::daemon
