// UpdateSource over the backend client: "/versions" through the endpoints, packages and
// signatures through the client's mirrored downloads.
#pragma once

#include "updates/UpdateSource.h"

namespace kova {

class ApiUpdateSource final : public UpdateSource {
  public:
    ApiUpdateSource(APIClient& client, APIEndpoints& endpoints, MirroredDownloads& downloads)
        : client_(client), endpoints_(endpoints), downloads_(downloads) {}

    void fetchVersions(ObjectCompletion completion) override;
    void downloadFile(const std::string& fileName, const std::string& destination,
                      DownloadProgress progress, DownloadCompletion completion,
                      std::int64_t maxBytes) override;
    [[nodiscard]] std::string siteURL() const override;

  private:
    APIClient& client_;
    APIEndpoints& endpoints_;
    MirroredDownloads& downloads_;
};

}  // namespace kova
