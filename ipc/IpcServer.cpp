/*
 * Runs one service socket: start() opens the listener, hands it to a new loop and runs that on its
 * own thread. The loop pointer doubles as the started flag, so before start() and after stop() the
 * queries give 0 and recheckDeadlines() does nothing. stop() clears it, which lets start() be
 * called again.
 */
#include "ipc/IpcServer.h"

#include <unistd.h>
#include <cerrno>

#include "ipc/ServerLoop.h"
#include "ipc/UnixSocket.h"

namespace kova::ipc {

namespace {
const SystemClock& systemClock() {
    static const SystemClock clock;
    return clock;
}
}  // namespace

IpcServer::IpcServer(IpcServerOptions options, IpcServerHandler& handler, SystemLog& log)
    : options_(std::move(options)), handler_(handler), log_(log) {}

IpcServer::~IpcServer() {
    stop();
}

std::optional<Error> IpcServer::start() {
    if (loop_) return Error{std::string(kSocketErrorDomain), EALREADY, "server already started"};
    auto listener = listenUnix(options_.socketPath, options_.socketMode, options_.socketGroup);
    if (!listener) return listener.error();
    const Clock& clock = options_.clock ? *options_.clock : systemClock();
    loop_ =
        std::make_shared<ServerLoop>(std::move(listener.value()), options_, handler_, log_, clock);
    // The thread holds its own reference, so the loop cannot be destroyed while run() is using it.
    thread_ = std::thread([loop = loop_] { loop->run(); });
    return std::nullopt;
}

void IpcServer::recheckDeadlines() {
    if (loop_) loop_->wake();
}

std::size_t IpcServer::connectionCap() const {
    return loop_ ? loop_->connectionCap() : 0;
}

std::size_t IpcServer::connectionCapPerUser() const {
    return loop_ ? loop_->userCap() : 0;
}

std::size_t IpcServer::heldInput() const {
    return loop_ ? loop_->heldInput() : 0;
}

void IpcServer::stop() {
    if (!loop_) return;
    loop_->requestStop();
    // The join comes before closeAll(), so the connections are closed only once run() has
    // returned.
    if (thread_.joinable()) thread_.join();
    loop_->closeAll();
    loop_.reset();
    ::unlink(options_.socketPath.c_str());
}

}  // namespace kova::ipc
