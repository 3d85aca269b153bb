#include "personal_server/ServerStateLog.h"

#include <string>

namespace kova {

namespace {

// The info as one line of JSON: whatever text the daemon put in it stays escaped.
std::string line(const char* what, std::int64_t state, const Json& info) {
    return std::string("KOVA: Personal server ") + what + " " + std::to_string(state) + " " +
           info.dump();
}

}  // namespace

void ServerStateLog::serverHelperClient(ServerHelperClient& client, std::int64_t state,
                                        const Json& info) {
    log_.write(line("state", state, info));
    if (next_) next_->serverHelperClient(client, state, info);
}

void ServerStateLog::logStatusOf(ServerHelperClient& client) {
    client.getHostStatusWithCompletion(
        [this](std::int64_t state, Json info) { log_.write(line("status", state, info)); });
}

}  // namespace kova
