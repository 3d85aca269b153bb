// The personal-server operations: register, online, verify, offline, deregister,
// rename. Servers live in memory and belong to the account that registered them.
#include <algorithm>

#include "tools/kova-devbackend/DevBackendImpl.h"
#include "tools/kova-devbackend/Documents.h"

namespace kova::devbackend {

namespace {

// Registration falls back to this port when the body gives none, or one outside 1 to 65535. Going
// online never uses it: there a missing or bad port leaves the stored one in place.
constexpr int kDefaultPort = 1194;
constexpr const char* kServerLimitMessage =
    "This account already has as many personal servers as it may register.";

// Runs `change` on the caller's server named by the path, under the state lock.
// Answers 401 without a session and 404 for a server the caller does not own.
template <class Change>
void withOwnServer(DevBackend::Impl& impl, const httplib::Request& req, httplib::Response& res,
                   Change change) {
    auto account = impl.requireSession(req, res);
    if (!account) return;
    // The route pattern lets through an optional minus and 1 to 18 digits, so this conversion can
    // neither fail on text nor overflow: 999999999999999999 is still below the long long maximum
    // of about 9.2e18. Widening the pattern would break that.
    long long id = std::stoll(req.matches[1].str());
    std::lock_guard lock(impl.mutex);
    // Id and owner are matched together, so a server of another account gives the same 404 as an
    // id that does not exist.
    auto it = std::find_if(
        impl.personalServers.begin(), impl.personalServers.end(),
        [&](const PersonalServer& s) { return s.id == id && s.ownerEmail == account->email; });
    if (it == impl.personalServers.end()) {
        return replyJson(res, 404, Json{{"error", "Server not found"}});
    }
    // The change runs with the lock still held, which keeps the iterator valid against a
    // registration or removal on another thread. It must not keep the iterator after it returns.
    change(it, res);
}

// A body that does not parse, or is not an object, becomes an empty object. The callers then fall
// back to their defaults for each field instead of answering an error.
Json bodyObject(const httplib::Request& req) {
    auto body = parseJson(req.body);
    return body && body->is_object() ? *body : Json::object();
}

// The verify reply: a list of replies is answered in turn, its last one repeating.
// Called under the state lock.
Json nextVerify(DevBackend::Impl& impl) {
    // A single reply, or an empty list, is returned as it stands and never used up.
    if (!impl.verify.is_array() || impl.verify.empty()) return impl.verify;
    Json reply = impl.verify.front();
    // With [a, b] the first call returns a and removes it; the second returns b and leaves it for
    // later calls. The list is shared, so a verify of one server moves it on for the others too.
    if (impl.verify.size() > 1) impl.verify.erase(impl.verify.begin());
    return reply;
}

}  // namespace

// The handlers keep a reference to impl, so it must outlive the routes registered here.
void addPersonalServerRoutes(DevBackend::Impl& impl) {
    using It = std::vector<PersonalServer>::iterator;
    constexpr const char* kId = R"(/api/personal-servers/(-?\d{1,18}))";

    on(impl, "POST", "/api/personal-servers/home",
       [&impl](const httplib::Request& req, httplib::Response& res) {
           auto account = impl.requireSession(req, res);
           if (!account) return;
           Json body = bodyObject(req);
           PersonalServer server;
           server.ownerEmail = account->email;
           server.name = jsonString(body, "name").value_or("");
           long long port = jsonInteger(body, "port").value_or(0);
           // The range is checked on the long long before the cast, so a large value cannot wrap
           // into a valid port: 70000 gives 1194, while 65535 is kept.
           server.port = port > 0 && port <= 65535 ? static_cast<int>(port) : kDefaultPort;
           server.publicIp = jsonString(body, "public_ip").value_or(req.remote_addr);
           {
               // Counting and adding happen under one lock; otherwise two registrations at the
               // same time could both pass the limit. With a limit of 2, an account that owns 2
               // servers gets 403.
               std::lock_guard lock(impl.mutex);
               const auto owned = std::count_if(
                   impl.personalServers.begin(), impl.personalServers.end(),
                   [&](const PersonalServer& s) { return s.ownerEmail == account->email; });
               if (impl.personalServerLimit > 0 && owned >= impl.personalServerLimit) {
                   return replyJson(res, 403, Json{{"error", kServerLimitMessage}});
               }
               // Ids come from a running counter and not from the list's size, so removing a
               // server does not free its id for the next one.
               server.id = impl.nextServerId++;
               impl.personalServers.push_back(server);
           }
           // The reply is built from the local copy, which already has its id, so the lock is no
           // longer needed.
           replyJson(res, 200, registrationReply(server, *impl.pki));
       });

    on(impl, "POST", std::string(kId) + "/online",
       [&impl](const httplib::Request& req, httplib::Response& res) {
           Json body = bodyObject(req);
           withOwnServer(impl, req, res, [&](It server, httplib::Response& out) {
               // The address is replaced on each call, by the peer's address if the body names
               // none, whereas the port changes only when a valid one is sent.
               server->publicIp = jsonString(body, "public_ip").value_or(req.remote_addr);
               long long port = jsonInteger(body, "port").value_or(0);
               if (port > 0 && port <= 65535) server->port = static_cast<int>(port);
               server->online = true;
               replyJson(out, 200, Json{{"ip", req.remote_addr}, {"port", server->port}});
           });
       });

    on(impl, "POST", std::string(kId) + "/verify",
       [&impl](const httplib::Request& req, httplib::Response& res) {
           // The iterator goes unused: the lookup is there for the session and ownership checks,
           // and for the lock that nextVerify relies on.
           withOwnServer(impl, req, res, [&](It, httplib::Response& out) {
               replyJson(out, 200, nextVerify(impl));
           });
       });

    on(impl, "POST", std::string(kId) + "/offline",
       [&impl](const httplib::Request& req, httplib::Response& res) {
           withOwnServer(impl, req, res, [&](It server, httplib::Response& out) {
               server->online = false;
               replyJson(out, 200, Json{{"ok", true}});
           });
       });

    on(impl, "POST", std::string(kId) + "/rename",
       [&impl](const httplib::Request& req, httplib::Response& res) {
           Json body = bodyObject(req);
           withOwnServer(impl, req, res, [&](It server, httplib::Response& out) {
               // A rename without a name stores an empty one; it does not keep the old name.
               server->name = jsonString(body, "name").value_or("");
               replyJson(out, 200, Json{{"ok", true}});
           });
       });

    on(impl, "DELETE", kId, [&impl](const httplib::Request& req, httplib::Response& res) {
        withOwnServer(impl, req, res, [&](It server, httplib::Response& out) {
            // Erasing invalidates this iterator and those after it, so nothing may touch the
            // server past this point.
            impl.personalServers.erase(server);
            replyJson(out, 200, Json{{"ok", true}});
        });
    });
}

}  // namespace kova::devbackend
