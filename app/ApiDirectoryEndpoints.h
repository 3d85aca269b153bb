// The directory and identity fetches over the backend client: "/cert" and "/directory"
// as the API endpoints define them (a rejected session arrives as code 401).
// Main queue; each completion runs once, on the main queue, after the call returned.
// The endpoints must outlive this object.
#pragma once

#include "api/APIEndpoints.h"
#include "discovery/DirectoryEndpoints.h"

namespace kova {

class ApiDirectoryEndpoints final : public DirectoryEndpoints {
  public:
    explicit ApiDirectoryEndpoints(APIEndpoints& endpoints) : endpoints_(endpoints) {}

    void fetchCertWithToken(const std::string& token, TextCompletion completion) override;
    void fetchDirectoryWithToken(const std::string& token, bool all,
                                 TextCompletion completion) override;

  private:
    APIEndpoints& endpoints_;
};

}  // namespace kova
