#include "api/MirroredDownloads.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/ContentRange.h"
#include "api/DeviceIdentity.h"
#include "core/Localization.h"
#include "core/OwnFiles.h"

namespace kova {

namespace {

constexpr double kDownloadTimeout = 30;

// Characters a URL path may hold unencoded: unreserved, sub-delimiters, ":", "@", "/".
bool allowedInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

std::string percentEncodePath(const std::string& text) {
    std::string encoded;
    char escape[4];
    for (unsigned char c : text) {
        if (allowedInPath(c)) {
            encoded += static_cast<char>(c);
        } else {
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

// What If-Range may carry: a strong entity tag, else the modification date.
std::optional<std::string> validatorOf(const HttpResponse& head) {
    auto etag = head.headers.get("ETag");
    if (etag && !etag->empty() && !etag->starts_with("W/")) return etag;
    auto modified = head.headers.get("Last-Modified");
    if (modified && !modified->empty()) return modified;
    return std::nullopt;
}

// True when a 206 answer carries the rest of the file from `offset` to its end, the
// only part this download can append. A field that does not parse is no match.
bool rangeContinuesAt(const HttpResponse& response, std::int64_t offset) {
    auto field = response.headers.get("Content-Range");
    auto range = field ? parseContentRange(*field) : std::nullopt;
    return range && range->first == offset && range->total && range->last == *range->total - 1;
}

}  // namespace

struct MirroredDownloads::Download {
    std::string fileName;
    std::string destination;
    std::string partPath;
    std::vector<CandidateRoute> candidates;
    DownloadProgress progress;
    DownloadCompletion completion;
    std::int64_t maxBytes = kMaxDownloadBytes;
    bool cancelled = false;
    std::shared_ptr<HttpTask> task;
};

MirroredDownloads::MirroredDownloads(APIClient& client) : client_(client) {}

std::string MirroredDownloads::downloadEndpoint(const std::string& fileName) {
    return "/download/" + percentEncodePath(fileName);
}

void MirroredDownloads::downloadFile(const std::string& fileName, const std::string& destination,
                                     DownloadProgress progress, DownloadCompletion completion,
                                     std::int64_t maxBytes) {
    auto download = std::make_shared<Download>();
    download->fileName = fileName;
    download->destination = destination;
    download->partPath = destination + ".part";
    download->progress = std::move(progress);
    download->completion = std::move(completion);
    download->maxBytes = maxBytes > 0 ? maxBytes : kMaxDownloadBytes;
    client_.mainQueue().runOrPost([this, download] {
        download->candidates = client_.candidateList();
        if (download->candidates.empty()) {
            client_.mainQueue().post([this, download] {
                finish(download, APIClient::errorWithCode(-1, "No API URLs configured"));
            });
            return;
        }
        current_ = download;
        client_.mainQueue().post([this, download] { attemptDownload(download, 0, {}, false); });
    });
}

void MirroredDownloads::cancelDownload() {
    client_.mainQueue().runOrPost([this] {
        if (!current_) return;
        current_->cancelled = true;
        if (current_->task) current_->task->cancel();
        current_->task = nullptr;
    });
}

void MirroredDownloads::attemptDownload(const std::shared_ptr<Download>& download,
                                        std::size_t index, std::optional<ResumeData> resumeData,
                                        bool resumed) {
    if (download->cancelled) {
        return finish(download, APIClient::errorWithCode(-999, "cancelled"));
    }
    if (index >= download->candidates.size()) {
        client_.logEvent(format("download failed on all %zu routes", download->candidates.size()));
        return finish(download, APIClient::errorWithCode(-1, "All API URLs unreachable"));
    }
    const std::string& base = download->candidates[index].base;
    auto url = APIClient::apiURLForBase(base, downloadEndpoint(download->fileName));
    if (!url) return attemptDownload(download, index + 1, std::nullopt, false);

    HttpRequest request;
    request.url = *url;
    request.timeoutSeconds = kDownloadTimeout;
    request.headers.set("User-Agent", DeviceIdentity::userAgent());
    request.bodyFilePath = download->partPath;
    // A partial file already at the bound has nothing left to resume.
    if (resumeData && resumeData->offset >= download->maxBytes) resumeData.reset();
    const std::int64_t offset = resumeData ? resumeData->offset : 0;
    // The bound is on the whole file: a continued transfer may bring only the rest.
    request.maxBodyBytes = download->maxBytes - offset;
    if (resumeData) {
        request.headers.set("Range", format("bytes=%lld-", static_cast<long long>(offset)));
        request.headers.set("If-Range", resumeData->validator);
        // A 206 continues the partial file; a 200 (the file changed) starts it over.
        request.appendToBodyFile = true;
    } else {
        // A fresh attempt owes nothing to an earlier route's bytes: if this one breaks
        // off before its first byte, no stale prefix may pass for its own.
        std::remove(download->partPath.c_str());
        client_.logEvent(
            format("downloading %s from %s%s ...", download->fileName.c_str(), "", base.c_str()));
    }

    auto head = std::make_shared<std::optional<HttpResponse>>();
    request.responseHead = [head](const HttpResponse& response) { *head = response; };
    if (download->progress) {
        request.progress = [download, head, offset](std::int64_t received, std::int64_t expected) {
            // Bytes of a continued file count from its start, as the caller sees one file.
            // Until the answer's head is in, a resumed transfer counts as continuing.
            const bool continues = !*head || (*head)->status == 206;
            const std::int64_t base = continues ? offset : 0;
            const std::int64_t written = base + received;
            const std::int64_t total = expected >= 0 ? base + expected : -1;
            const double fraction =
                total > 0 ? static_cast<double>(written) / static_cast<double>(total) : 0.0;
            download->progress(fraction, written, total);
        };
    }

    download->task = client_.session().start(
        std::move(request),
        [this, download, index, resumeData, resumed, head](Result<HttpResponse> result) {
            transferDone(download, index, resumeData, resumed, *head, std::move(result));
        });
}

void MirroredDownloads::transferDone(const std::shared_ptr<Download>& download, std::size_t index,
                                     const std::optional<ResumeData>& resumeData, bool resumed,
                                     const std::optional<HttpResponse>& head,
                                     Result<HttpResponse> result) {
    download->task = nullptr;
    if (download->cancelled) {
        return finish(download, APIClient::errorWithCode(-999, "cancelled"));
    }
    const std::string& base = download->candidates[index].base;

    if (!result) {
        // Resume data: a whole-file answer that broke off after some bytes, with a
        // validator to make sure the rest comes from the same version of the file.
        std::optional<ResumeData> next;
        if (!resumed && head && head->status == 200) {
            auto validator = validatorOf(*head);
            auto size = fileSize(download->partPath);
            if (validator && size && *size > 0) next = ResumeData{*size, *validator};
        }
        if (next) {
            client_.logEvent(format("download interrupted, resuming from %s", base.c_str()));
            return attemptDownload(download, index, next, true);
        }
        client_.logEvent(
            format("download from %s failed (%s)", base.c_str(), result.error().message.c_str()));
        return attemptDownload(download, index + 1, std::nullopt, false);
    }

    const HttpResponse& response = result.value();
    const std::int64_t offset = resumeData ? resumeData->offset : 0;
    const bool usable =
        response.status == 200 || (response.status == 206 && rangeContinuesAt(response, offset));
    if (!usable) {
        client_.logEvent(
            format("download from %s returned HTTP %ld", base.c_str(), response.status));
        return attemptDownload(download, index + 1, std::nullopt, false);
    }

    // Only the file this download wrote moves into place: had a link or someone
    // else's file taken its name, the destination would become that. rename()
    // itself never follows a link at the destination; it replaces the link.
    if (!isOwnRegularFile(download->partPath)) {
        return finish(download, APIClient::errorWithCode(0, "could not save the download"));
    }
    std::remove(download->destination.c_str());
    if (std::rename(download->partPath.c_str(), download->destination.c_str()) != 0) {
        const int err = errno;
        if (err == 0)
            return finish(download, APIClient::errorWithCode(0, "could not save the download"));
        return finish(download, Error{"POSIX", err,
                                      "could not move the download to " + download->destination +
                                          ": " + std::strerror(err)});
    }
    client_.logEvent(
        format("downloaded %s from %s%s", download->fileName.c_str(), "", base.c_str()));
    finish(download, std::nullopt);
}

void MirroredDownloads::finish(const std::shared_ptr<Download>& download,
                               std::optional<Error> error) {
    if (error) std::remove(download->partPath.c_str());
    if (current_ == download) current_ = nullptr;
    if (!download->completion) return;
    auto completion = std::move(download->completion);
    download->completion = nullptr;
    completion(std::move(error));
}

}  // namespace kova
