// What wraps every served route: the request is recorded and a planned fault applied.
// Plus the "/debug" endpoints that let another process read the records and plan faults.
#include <cctype>

#include "tools/kova-devbackend/DevBackendImpl.h"

namespace kova::devbackend {

namespace {

RecordedRequest record(const httplib::Request& req) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target;
    recorded.path = req.path;
    auto question = req.target.find('?');
    if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The library adds the peer's address and port as headers of its own.
        if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
            lower == "local_port") {
            continue;
        }
        recorded.headers[lower] = value;
    }
    recorded.body = req.body;
    recorded.remoteAddress = req.remote_addr;
    return recorded;
}

Json requestJson(const RecordedRequest& r) {
    return Json{{"method", r.method},
                {"target", r.target},
                {"path", r.path},
                {"query", r.query},
                {"headers", r.headers},
                {"body", r.body},
                {"remote_address", r.remoteAddress}};
}

}  // namespace

void on(DevBackend::Impl& impl, const std::string& method, const std::string& pattern,
        RouteHandler handler) {
    onWithFault(impl, method, pattern,
                [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                               const Fault&) { handler(req, res); });
}

void onWithFault(DevBackend::Impl& impl, const std::string& method, const std::string& pattern,
                 FaultAwareHandler handler) {
    // Recorded here rather than before routing: only now has the body been read.
    httplib::Server::Handler guarded = [&impl, handler = std::move(handler)](
                                           const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(impl.mutex);
            impl.requests.push_back(record(req));
        }
        Fault fault = impl.faults.take(req.path).value_or(Fault{});
        if (impl.applyFault(fault, res)) return;
        handler(req, res, fault);
    };
    if (method == "GET") {
        impl.server.Get(pattern, std::move(guarded));
    } else if (method == "POST") {
        impl.server.Post(pattern, std::move(guarded));
    } else if (method == "DELETE") {
        impl.server.Delete(pattern, std::move(guarded));
    }
}

void addControlRoutes(DevBackend::Impl& impl) {
    impl.server.Get("/debug/events", [&impl](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(impl.mutex);
        replyJson(res, 200, Json(impl.events));
    });

    impl.server.Get("/debug/requests", [&impl](const httplib::Request&, httplib::Response& res) {
        Json list = Json::array();
        std::lock_guard lock(impl.mutex);
        for (const RecordedRequest& r : impl.requests) list.push_back(requestJson(r));
        replyJson(res, 200, list);
    });

    impl.server.Post("/debug/faults", [&impl](const httplib::Request& req, httplib::Response& res) {
        auto body = parseJson(req.body);
        auto path = body ? jsonString(*body, "path") : std::nullopt;
        auto fault = body ? faultFromJson(*body) : std::nullopt;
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

    impl.server.Post("/debug/versions",
                     [&impl](const httplib::Request& req, httplib::Response& res) {
                         auto body = parseJson(req.body);
                         if (!body) return replyJson(res, 400, Json{{"error", "not JSON"}});
                         std::lock_guard lock(impl.mutex);
                         impl.versions = *body;
                         replyJson(res, 200, Json{{"ok", true}});
                     });
}

}  // namespace kova::devbackend
