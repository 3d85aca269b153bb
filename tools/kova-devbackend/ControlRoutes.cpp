// What wraps every served route: the request is recorded and a planned fault applied.
// Plus the "/debug" endpoints that let another process read the records and plan faults.
#include "tools/kova-devbackend/DevBackendImpl.h"
#include "tools/kova-devbackend/LoopbackAddress.h"
#include "tools/kova-devbackend/RequestRecording.h"

namespace kova::devbackend {

// The adapter drops the Fault argument: guarded() has already applied the delay and any early
// answer by the time a plain handler runs, so such a handler has no use for the rest.
void on(DevBackend::Impl& impl, const std::string& method, const std::string& pattern,
        RouteHandler handler) {
    onWithFault(impl, method, pattern,
                [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                               const Fault&) { handler(req, res); });
}

httplib::Server::Handler guarded(DevBackend::Impl& impl, FaultAwareHandler handler) {
    // Recorded here rather than before routing: only now has the body been read.
    return
        [&impl, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            {
                // The record is built before the lock is taken, so working on a large body does
                // not hold up other threads. The block then ends the lock before applyFault(),
                // whose delay locks the same non-recursive mutex and would deadlock if it were
                // still held here.
                RecordedRequest recorded = recordRequest(req, impl.options.recording);
                std::lock_guard lock(impl.mutex);
                impl.requests.push_back(std::move(recorded));
                // Trimming follows the push, so the newest request is the one kept: with
                // maxRequests at 1000, the 1001st push drops the oldest. A limit of 0 leaves the
                // ring empty.
                while (impl.requests.size() > impl.options.recording.maxRequests) {
                    impl.requests.pop_front();
                }
            }
            // A path with no planned fault gets a default Fault, so the handler can take it by
            // reference without a null case. When applyFault() returns true the response is
            // complete and the handler is skipped, along with its side effects.
            Fault fault = impl.faults.take(req.path).value_or(Fault{});
            if (impl.applyFault(fault, res)) return;
            handler(req, res, fault);
        };
}

void onWithFault(DevBackend::Impl& impl, const std::string& method, const std::string& pattern,
                 FaultAwareHandler handler) {
    if (method == "GET") {
        impl.server.Get(pattern, guarded(impl, std::move(handler)));
    } else if (method == "POST") {
        impl.server.Post(pattern, guarded(impl, std::move(handler)));
    } else if (method == "DELETE") {
        impl.server.Delete(pattern, guarded(impl, std::move(handler)));
    }
}

void addControlRoutes(DevBackend::Impl& impl) {
    // The control routes read records and plan faults: for this machine only, even
    // when the API itself is served to others.
    impl.server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // The prefix test includes the slash, so "/debug/events" is a control path while
        // "/debugger" is not. Unhandled passes the request on to normal routing; Handled ends it
        // with the 403.
        const bool control = req.path == "/debug" || req.path.rfind("/debug/", 0) == 0;
        if (!control || isLoopbackAddress(req.remote_addr)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        replyJson(res, 403, Json{{"error", "the /debug routes answer loopback clients only"}});
        return httplib::Server::HandlerResponse::Handled;
    });

    // The control routes are registered on the server directly, not through on(). Reading the
    // records therefore adds none and pushes none out of the ring, and a planned fault cannot
    // block the route that clears it.
    impl.server.Get("/debug/events", [&impl](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(impl.mutex);
        replyJson(res, 200, Json(impl.events));
    });

    impl.server.Get("/debug/requests", [&impl](const httplib::Request&, httplib::Response& res) {
        Json list = Json::array();
        // The lock covers the whole loop because r refers into the deque, which worker threads
        // push to and trim.
        std::lock_guard lock(impl.mutex);
        for (const RecordedRequest& r : impl.requests) list.push_back(requestJson(r));
        replyJson(res, 200, list);
    });

    impl.server.Post("/debug/faults", [&impl](const httplib::Request& req, httplib::Response& res) {
        auto body = parseJson(req.body);
        auto path = body ? jsonString(*body, "path") : std::nullopt;
        auto fault = body ? faultFromJson(*body) : std::nullopt;
        // A body that is not JSON leaves both optionals empty, so this one check covers bad JSON,
        // a missing path and an unusable fault.
        if (!path || !fault) return replyJson(res, 400, Json{{"error", "need path and fault"}});
        impl.faults.set(*path, *fault);
        replyJson(res, 200, Json{{"ok", true}});
    });

    impl.server.Delete("/debug/faults", [&impl](const httplib::Request&, httplib::Response& res) {
        impl.faults.clear();
        replyJson(res, 200, Json{{"ok", true}});
    });

    impl.server.Post("/debug/verify", [&impl](const httplib::Request& req, httplib::Response& res) {
        auto body = parseJson(req.body);
        if (!body) return replyJson(res, 400, Json{{"error", "not JSON"}});
        std::lock_guard lock(impl.mutex);
        impl.verify = *body;
        replyJson(res, 200, Json{{"ok", true}});
    });

    impl.server.Post("/debug/personal-server-limit", [&impl](const httplib::Request& req,
                                                             httplib::Response& res) {
        auto body = parseJson(req.body);
        auto limit = body ? jsonInteger(*body, "limit") : std::nullopt;
        // The range is checked on the wide integer before it is narrowed, so the cast to int below
        // cannot change the value. 0 passes, as it stands for no limit.
        if (!limit || *limit < 0 || *limit > 1000000) {
            return replyJson(res, 400, Json{{"error", "limit 0-1000000 expected"}});
        }
        std::lock_guard lock(impl.mutex);
        impl.personalServerLimit = static_cast<int>(*limit);
        replyJson(res, 200, Json{{"ok", true}});
    });

    impl.server.Post("/debug/versions",
                     [&impl](const httplib::Request& req, httplib::Response& res) {
                         auto body = parseJson(req.body);
                         if (!body) return replyJson(res, 400, Json{{"error", "not JSON"}});
                         std::lock_guard lock(impl.mutex);
                         // The new reply replaces the old one whole; nothing is merged, so the
                         // caller must send every field it wants served.
                         impl.versions = *body;
                         replyJson(res, 200, Json{{"ok", true}});
                     });
}

}  // namespace kova::devbackend
