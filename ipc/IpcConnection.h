// The client side of a local service connection. Created unconnected; the first
// call connects. Calls may be made from any thread. Every call's completion runs
// exactly once, on the connection's own reply thread: with the reply's values,
// with an interrupted error (4097) when the service drops the connection while
// the call is pending, or with an invalid error (4099) when the service cannot be
// reached or the connection was invalidated.
//
// After an interruption the connection stays usable: the next call reconnects.
// After a failed connect or invalidate() it is dead: every later call fails at
// once with the invalid error, as the owner is expected to make a new one.
// Handlers run on the reply thread too. Destroying the connection completes what
// is pending with the invalid error without calling the invalidation handler.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/Error.h"
#include "core/Json.h"

namespace kova::ipc {

class IpcConnection {
  public:
    using ReplyHandler = std::function<void(Result<Json> values)>;
    using PushHandler = std::function<void(const std::string& operation, const Json& arguments)>;
    using EventHandler = std::function<void()>;

    explicit IpcConnection(std::string socketPath);
    ~IpcConnection();
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;

    void setInterruptionHandler(EventHandler handler);
    void setInvalidationHandler(EventHandler handler);
    void setPushHandler(PushHandler handler);
    // Clears the interruption and invalidation handlers, so a deliberate
    // invalidate() afterwards reports nothing.
    void removeHandlers();

    void call(std::string operation, Json arguments, ReplyHandler completion);
    void invalidate();

    const std::string& socketPath() const { return socketPath_; }

  private:
    struct State;
    std::string socketPath_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace kova::ipc
