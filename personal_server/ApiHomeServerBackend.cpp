/*
 * Passes each personal-server operation on to the API client's endpoints, which do the actual
 * work. Nothing is checked, stored or retried here, and outcomes reach the caller only through the
 * completion, which is moved along with the call. verifyHomeServer is the one operation that
 * adapts its callback instead of handing it over as it is.
 */
#include "personal_server/ApiHomeServerBackend.h"

namespace kova {

void ApiHomeServerBackend::registerHomeServer(const std::string& token, const std::string& name,
                                              long port, const std::string& publicIP,
                                              ObjectCompletion completion) {
    endpoints_.registerHomeServerWithToken(token, name, port, publicIP, std::move(completion));
}

void ApiHomeServerBackend::verifyHomeServer(std::int64_t serverId, const std::string& token,
                                            VerifyCompletion completion) {
    // The endpoint's callback carries a third value, a double, which VerifyCompletion does not
    // take, so the lambda drops it. It owns the moved completion and captures nothing of this
    // object.
    endpoints_.verifyHomeServer(
        serverId, token,
        [completion = std::move(completion)](bool checked, bool reachable, double) {
            completion(checked, reachable);
        });
}

void ApiHomeServerBackend::onlineHomeServer(std::int64_t serverId, const std::string& token,
                                            long port, const std::string& publicIP,
                                            OnlineCompletion completion) {
    endpoints_.onlineHomeServer(serverId, token, port, publicIP, std::move(completion));
}

void ApiHomeServerBackend::offlineHomeServer(std::int64_t serverId, const std::string& token,
                                             DoneCompletion completion) {
    endpoints_.offlineHomeServer(serverId, token, std::move(completion));
}

void ApiHomeServerBackend::deregisterHomeServer(std::int64_t serverId, const std::string& token,
                                                DoneCompletion completion) {
    endpoints_.deregisterHomeServer(serverId, token, std::move(completion));
}

void ApiHomeServerBackend::renameHomeServer(std::int64_t serverId, const std::string& name,
                                            const std::string& token, DoneCompletion completion) {
    // Here the name comes before the token, the reverse of registerHomeServer; both are strings,
    // so swapping them would still compile.
    endpoints_.renameHomeServer(serverId, name, token, std::move(completion));
}

void ApiHomeServerBackend::fetchPublicIPv4(AddressCompletion completion) {
    endpoints_.fetchPublicIPv4WithCompletion(std::move(completion));
}

void ApiHomeServerBackend::fetchGeo(ObjectCompletion completion) {
    // Like fetchPublicIPv4, needs no server id or token from the caller.
    endpoints_.fetchGeoWithCompletion(std::move(completion));
}

}  // namespace kova
