// The mapper's ports on this machine: UDP sockets, the project's libcurl transport
// and real-time waits. The transport reports to a private queue run by a thread of
// its own, so a blocked caller waits on no one's main queue.
//
// Mappers on different threads may share one (the application's background tasks
// each make a fresh mapper). Sockets and connections are made in the network
// namespace of the thread that constructs this object. It must outlive every mapper using it;
// destroying it cancels requests still running and joins its threads.
#pragma once

#include <memory>
#include <thread>

#include "api/CurlHttpTransport.h"
#include "core/EventLoopMainQueue.h"
#include "personal_server/upnp/PosixDatagramSocket.h"
#include "personal_server/upnp/UPnPMapper.h"

namespace kova::upnp {

class UPnPSystemPorts {
  public:
    UPnPSystemPorts();
    ~UPnPSystemPorts();
    UPnPSystemPorts(const UPnPSystemPorts&) = delete;
    UPnPSystemPorts& operator=(const UPnPSystemPorts&) = delete;

    // Ports for a mapper that logs through `log`.
    [[nodiscard]] UPnPMapperPorts mapperPorts(std::function<void(const std::string&)> log);

  private:
    PosixDatagramSocketFactory sockets_;
    ThreadPauses pauses_;
    EventLoopMainQueue completions_;
    std::thread completionThread_;
    std::unique_ptr<CurlHttpTransport> http_;
};

}  // namespace kova::upnp
