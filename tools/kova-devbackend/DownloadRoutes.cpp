// "/api/download/<name>": files of the scenario's download folder, with Range and
// If-Range, and on demand a transfer cut off part-way (the connection drops after a
// set number of body bytes) so clients can exercise resumption.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/Files.h"
#include "tools/kova-devbackend/DevBackendImpl.h"
#include "tools/kova-devbackend/DownloadRange.h"

namespace kova::devbackend {

namespace {

std::string httpDate(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// Only plain names inside the folder: no separators, no dot entries.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

constexpr std::string_view kDownloadPrefix = "/api/download/";

}  // namespace

void addDownloadRoutes(DevBackend::Impl& impl) {
    FaultAwareHandler serve = [&impl](const httplib::Request& req, httplib::Response& res,
                                      const Fault& fault) {
        const std::string name = req.path.substr(kDownloadPrefix.size());
        const std::string& folder = impl.options.scenario.downloadDir;
        std::string path = joinPath(folder, name);
        struct stat info {};
        std::optional<std::string> data;
        FileVersion version;
        if (!folder.empty() && isPlainName(name) && lstat(path.c_str(), &info) == 0 &&
            S_ISREG(info.st_mode) && (data = readFile(path))) {
            version.size = static_cast<long long>(data->size());
            char etag[64];
            std::snprintf(etag, sizeof etag, "\"%llx-%llx-%lx\"", version.size,
                          static_cast<long long>(info.st_mtim.tv_sec),
                          static_cast<long>(info.st_mtim.tv_nsec));
            version.etag = etag;
            version.lastModified = httpDate(info.st_mtim.tv_sec);
        } else if (auto published = publishedFile(impl, name)) {
            data = *published->content;
            version.size = static_cast<long long>(data->size());
            version.etag = published->etag;
        } else {
            return replyJson(res, 404, Json{{"error", "not found"}});
        }

        RangePlan plan = planDownloadRange(req.get_header_value("Range"),
                                           req.get_header_value("If-Range"), version);
        // This server decides about ranges itself (If-Range included); the HTTP
        // library would otherwise slice the answer again by the request's Range.
        // The request object is not const where the library made it.
        const_cast<httplib::Request&>(req).ranges.clear();

        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", version.etag);
        if (!version.lastModified.empty()) {
            res.set_header("Last-Modified", version.lastModified);
        }
        if (plan.status == 416) {
            res.status = 416;
            res.set_header("Content-Range", plan.contentRange);
            return;
        }
        res.status = plan.status;
        if (plan.status == 206) res.set_header("Content-Range", plan.contentRange);

        auto body = std::make_shared<std::string>(
            data->substr(static_cast<size_t>(plan.offset), static_cast<size_t>(plan.length)));
        long long cut = fault.cutAfterBytes;
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                size_t end = offset + length;
                if (cut >= 0) end = std::min(end, static_cast<size_t>(cut));
                if (end > offset) sink.write(body->data() + offset, end - offset);
                // Returning false drops the connection: the client sees a short body.
                return cut < 0 || static_cast<size_t>(cut) >= offset + length;
            });
    };
    onWithFault(impl, "GET", std::string(kDownloadPrefix) + "(.+)", serve);

    // The HTTP library answers a Range it cannot parse ("bytes=5-2", "items=0-1") with
    // 416 itself, before any route runs. Such a Range is to be ignored: this serves the
    // file instead (planDownloadRange sends it whole). A 416 of the route's own carries
    // Content-Range and is left alone.
    httplib::Server::HandlerWithResponse ignoreUnparsedRange =
        [serveFromRoute = guarded(impl, serve)](const httplib::Request& req,
                                                httplib::Response& res) {
            const bool libraryRefusedRange =
                res.status == 416 && req.method == "GET" && !res.has_header("Content-Range") &&
                req.path.size() > kDownloadPrefix.size() && req.path.rfind(kDownloadPrefix, 0) == 0;
            if (!libraryRefusedRange) return httplib::Server::HandlerResponse::Unhandled;
            res = httplib::Response{};
            serveFromRoute(req, res);
            return httplib::Server::HandlerResponse::Handled;
        };
    impl.server.set_error_handler(std::move(ignoreUnparsedRange));
}

}  // namespace kova::devbackend
