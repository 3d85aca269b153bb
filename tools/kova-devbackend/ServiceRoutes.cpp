// Routes that need no account (geo, event, versions, curated list) and the
// curated-list submission, which does.
#include "tools/kova-devbackend/DevBackendImpl.h"
#include "tools/kova-devbackend/RequestRecording.h"

namespace kova::devbackend {

void addServiceRoutes(DevBackend::Impl& impl) {
    on(impl, "GET", "/api/geo", [&impl](const httplib::Request& req, httplib::Response& res) {
        replyJson(
            res, 200,
            Json{{"ip", req.remote_addr}, {"country_code", impl.options.scenario.countryCode}});
    });

    on(impl, "POST", "/api/event", [&impl](const httplib::Request& req, httplib::Response& res) {
        // Kept like the requests: a bounded list, oversized bodies cut, always serialisable.
        const RecordingLimits& limits = impl.options.recording;
        // The size is tested before parsing, so an oversized body is never parsed. It is kept,
        // like one that is not JSON, as a string cut to the limit and escaped; a stored event is
        // therefore either the parsed document or such a string.
        auto body = req.body.size() <= limits.maxBodyBytes ? parseJson(req.body) : std::nullopt;
        Json event = body ? *body : Json(escapeNonUtf8(req.body.substr(0, limits.maxBodyBytes)));
        {
            std::lock_guard lock(impl.mutex);
            impl.events.push_back(std::move(event));
            // Each call adds one event, so removing one is enough to hold the bound. With a limit
            // of 3, the fourth event pushes out the first.
            if (impl.events.size() > limits.maxRequests) impl.events.erase(impl.events.begin());
        }
        replyJson(res, 200, Json{{"ok", true}});
    });

    on(impl, "GET", "/api/versions", [&impl](const httplib::Request&, httplib::Response& res) {
        // Publishing an update replaces this record under the same lock, so a reply shows either
        // the old record or the new one, not a mix.
        std::lock_guard lock(impl.mutex);
        replyJson(res, 200, impl.versions);
    });

    on(impl, "GET", "/bypass/curated", [&impl](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(impl.mutex);
        replyJson(res, 200, impl.curated);
    });

    on(impl, "POST", "/bypass/submit",
       [&impl](const httplib::Request& req, httplib::Response& res) {
           // The session comes first, so a caller without one is turned away before the body is
           // looked at.
           if (!impl.requireSession(req, res)) return;
           auto body = parseJson(req.body);
           // A body that does not parse and one without a "domain" string get the same 400.
           if (!body || !jsonString(*body, "domain")) {
               return replyJson(res, 400, Json{{"error", "domain missing"}});
           }
           {
               std::lock_guard lock(impl.mutex);
               // The whole document is stored, including fields other than the domain.
               impl.submissions.push_back(*body);
           }
           replyJson(res, 200, Json{{"ok", true}});
       });
}

}  // namespace kova::devbackend
