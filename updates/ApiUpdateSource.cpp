/*
 * Forwards each UpdateSource call to one of three objects held by reference, which must therefore
 * outlive this one; callbacks are moved on, and the size limit is passed through unchanged.
 */
#include "updates/ApiUpdateSource.h"

namespace kova {

void ApiUpdateSource::fetchVersions(ObjectCompletion completion) {
    endpoints_.fetchVersionsWithCompletion(std::move(completion));
}

void ApiUpdateSource::downloadFile(const std::string& fileName, const std::string& destination,
                                   DownloadProgress progress, DownloadCompletion completion,
                                   std::int64_t maxBytes) {
    downloads_.downloadFile(fileName, destination, std::move(progress), std::move(completion),
                            maxBytes);
}

std::string ApiUpdateSource::siteURL() const {
    return client_.siteURL();
}

}  // namespace kova
