#include "personal_server/upnp/UPnPSystemPorts.h"

namespace kova::upnp {

UPnPSystemPorts::UPnPSystemPorts()
    : completionThread_([this] { completions_.run(); }),
      http_(std::make_unique<CurlHttpTransport>(completions_)) {}

UPnPSystemPorts::~UPnPSystemPorts() {
    // The transport posts its last (cancelled) completions while it goes, so the
    // queue keeps running until then.
    // Quitting from a task also stops a queue whose thread has not started running yet.
    http_.reset();
    completions_.post([this] { completions_.quit(); });
    completionThread_.join();
}

UPnPMapperPorts UPnPSystemPorts::mapperPorts(std::function<void(const std::string&)> log) {
    return UPnPMapperPorts{sockets_, *http_, pauses_, std::move(log)};
}

}  // namespace kova::upnp
