// Large files from the backend ("/api/download/<name>"), tried over the client's routes
// one after another rather than raced. Each route gets one fresh attempt and at most
// one resumption: a transfer that breaks off keeps its partial file and continues on
// the same route with a Range request validated by If-Range, so a file that changed
// meanwhile is sent whole again instead of being spliced onto the old prefix. The
// finished file replaces whatever is at the destination.
//
// Threading: start and cancel from any thread; all state lives on the main queue, and
// progress calls and the single completion arrive there. One download at a time.
// Lifetime: made once beside the client; it and the client outlive every download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"

namespace kova {

// (fraction done 0..1, or 0 while the total is unknown; bytes written so far; bytes
// expected, -1 when unknown).
using DownloadProgress =
    std::function<void(double fraction, std::int64_t written, std::int64_t expected)>;
// No error: the file is at the destination.
using DownloadCompletion = std::function<void(std::optional<Error>)>;

// The largest file a download brings unless the caller bounds it closer: an installer
// package is far smaller.
inline constexpr std::int64_t kMaxDownloadBytes = 4ll * 1024 * 1024 * 1024;

class MirroredDownloads {
  public:
    explicit MirroredDownloads(APIClient& client);

    // Downloads `fileName` to `destination` (a file path). The partial file is kept
    // beside it as "<destination>.part" between an interruption and its resumption.
    // The whole file, resumed parts included, is at most `maxBytes`: the transfer stops
    // as soon as it would bring more (the route's error is then "response too large").
    void downloadFile(const std::string& fileName, const std::string& destination,
                      DownloadProgress progress, DownloadCompletion completion,
                      std::int64_t maxBytes = kMaxDownloadBytes);
    // Stops the download in progress; it completes with -999 "cancelled".
    void cancelDownload();

    // "/download/<name>", the name percent-encoded for a URL path.
    [[nodiscard]] static std::string downloadEndpoint(const std::string& fileName);

  private:
    struct Download;
    // The validator and length of the bytes already on disk.
    struct ResumeData {
        std::int64_t offset = 0;
        std::string validator;
    };

    void attemptDownload(const std::shared_ptr<Download>& download, std::size_t index,
                         std::optional<ResumeData> resumeData, bool resumed);
    void transferDone(const std::shared_ptr<Download>& download, std::size_t index,
                      const std::optional<ResumeData>& resumeData, bool resumed,
                      const std::optional<HttpResponse>& head, Result<HttpResponse> result);
    void finish(const std::shared_ptr<Download>& download, std::optional<Error> error);

    APIClient& client_;
    // The download in progress (its task and cancelled flag are the per-download
    // counterparts of downloadTask and downloadCancelled). Main queue.
    std::shared_ptr<Download> current_;
};

}  // namespace kova
