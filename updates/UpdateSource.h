// Where updates come from, as the controller's update operations see it: the version
// record, files over the mirrored routes, and the web-site base the offer links to.
//
// Threading: main queue. Every completion runs exactly once on the main queue, never
// from within the call. Lifetime: made at the composition root; outlives the controller.
#pragma once

#include <string>

#include "api/APIEndpoints.h"
#include "api/MirroredDownloads.h"

namespace kova {

class UpdateSource {
  public:
    virtual ~UpdateSource() = default;
    // GET "/versions": the reply object, or the endpoint's error.
    virtual void fetchVersions(ObjectCompletion completion) = 0;
    // "/download/<name>" over the routes one after another, into `destination`; a file
    // longer than `maxBytes` fails while it arrives, never read whole.
    virtual void downloadFile(const std::string& fileName, const std::string& destination,
                              DownloadProgress progress, DownloadCompletion completion,
                              std::int64_t maxBytes) = 0;
    // The web-site base (the first route), without a trailing slash.
    [[nodiscard]] virtual std::string siteURL() const = 0;
};

}  // namespace kova
