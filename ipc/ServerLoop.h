// The thread of an IpcServer: one poll loop over the listener and every open
// connection. It takes new peers from the admission, reads each connection's
// input in turn (a bounded amount per turn, so one busy peer cannot starve the
// others), hands each complete request to the handler (dispatch), writes queued
// output, and closes connections that broke the rules or missed a deadline.
//
// Threading: run() on the server thread; wake() and requestStop() from any;
// closeAll() after run() has returned. Built by IpcServer and shared with its
// connections (which only wake it).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/Clock.h"
#include "core/SystemLog.h"
#include "ipc/IpcServer.h"
#include "ipc/PeerAdmission.h"
#include "ipc/PeerInput.h"
#include "ipc/ServerLog.h"
#include "ipc/UidShares.h"

namespace kova::ipc {

class ServerLoop final : public ServerWaker, public std::enable_shared_from_this<ServerLoop> {
  public:
    // `options`, `handler`, `log` and `clock` must outlive the loop.
    ServerLoop(FileDescriptor listener, const IpcServerOptions& options, IpcServerHandler& handler,
               SystemLog& log, const Clock& clock);

    void wake() override;
    void requestStop();
    void run();
    void closeAll();

    std::size_t connectionCap() const { return admission_.connectionCap(); }
    std::size_t userCap() const { return admission_.userCap(); }
    std::size_t heldInput() const { return input_.held(); }

  private:
    struct Peer {
        std::shared_ptr<ServerConnection> connection;
        PeerInput input;
        UidShares::Hold slot;
    };

    void admitPending();
    // Reads and dispatches what the peer sent; the closure when it must go.
    std::optional<Closure> serve(Peer& peer);
    std::optional<Closure> dispatch(Peer& peer, const std::string& body);
    void closeOverdue(SteadyTime now);
    int pollTimeoutMs(SteadyTime now) const;
    void finish(Peer& peer, const std::optional<Closure>& why);

    const IpcServerOptions& options_;
    IpcServerHandler& handler_;
    const Clock& clock_;
    ServerLog log_;
    FileDescriptor wake_;
    PeerAdmission admission_;
    UidShares input_;
    std::atomic<bool> running_{true};
    bool trimWanted_ = false;
    // Last: peers hold shares of the budgets above.
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace kova::ipc
