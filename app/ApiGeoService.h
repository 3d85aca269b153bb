// The backend's view of this machine's address ("/geo") and the base requests go to
// now, over the backend client, for connection verification. Main queue only; the
// completion runs once, on the main queue. The endpoints and the client must outlive
// this object.
#pragma once

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "app/GeoService.h"

namespace kova {

class ApiGeoService final : public GeoService {
  public:
    ApiGeoService(APIEndpoints& endpoints, APIClient& client)
        : endpoints_(endpoints), client_(client) {}

    void fetchGeoWithCompletion(GeoCompletion completion) override;
    // The last base that answered, else the first configured one: read at each call,
    // since the route in use changes as requests are raced.
    [[nodiscard]] std::string baseURL() const override;

  private:
    APIEndpoints& endpoints_;
    APIClient& client_;
};

}  // namespace kova
