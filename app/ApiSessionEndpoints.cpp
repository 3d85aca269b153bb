/*
 * Adapts login replies to the session's own reply type: sign-in and refresh both pass through
 * asSession, while the web token's completion goes on unchanged.
 */
#include "app/ApiSessionEndpoints.h"

namespace kova {

namespace {

// An error is carried over as it is and returns early, so value() is read only from a successful
// reply.
LoginCompletion asSession(SessionEndpoints::SessionCompletion completion) {
    return [completion = std::move(completion)](Result<LoginReply> reply) {
        if (!reply.ok()) {
            completion(Result<SessionReply>(reply.error()));
            return;
        }
        // The reply was taken by value, so its strings can be moved out instead of copied.
        LoginReply& r = reply.value();
        completion(Result<SessionReply>(
            SessionReply{std::move(r.token), std::move(r.name), std::move(r.email)}));
    };
}

}  // namespace

void ApiSessionEndpoints::loginWithEmail(const std::string& email, const std::string& password,
                                         SessionCompletion completion) {
    endpoints_.loginWithEmail(email, password, asSession(std::move(completion)));
}

void ApiSessionEndpoints::refreshSessionWithToken(const std::string& token,
                                                  SessionCompletion completion) {
    endpoints_.refreshSessionWithToken(token, asSession(std::move(completion)));
}

void ApiSessionEndpoints::requestWebTokenWithToken(const std::string& token,
                                                   TextCompletion completion) {
    endpoints_.requestWebTokenWithToken(token, std::move(completion));
}

}  // namespace kova
