/*
 * Splits the backend's single geo result into the two-argument completion: JSON and no error on
 * success, no JSON and the error on failure.
 */
#include "app/ApiGeoService.h"

namespace kova {

void ApiGeoService::fetchGeoWithCompletion(GeoCompletion completion) {
    endpoints_.fetchGeoWithCompletion([completion = std::move(completion)](Result<Json> result) {
        if (result) {
            completion(std::move(result.value()), std::nullopt);
        } else {
            completion(std::nullopt, result.error());
        }
    });
}

std::string ApiGeoService::baseURL() const {
    return client_.baseURL();
}

}  // namespace kova
