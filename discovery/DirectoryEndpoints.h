// What the directory and identity fetches need from the backend: the "/cert" and
// "/directory" requests, each answering with the scrambled payload text. Implemented
// at the composition root over the API endpoints; tests script the replies.
// Completions run exactly once, on the main queue, never from within the call.
#pragma once

#include <functional>
#include <string>

#include "core/Error.h"

namespace kova {

class DirectoryEndpoints {
  public:
    // The payload text, or the API error (code 401: the session was rejected).
    using TextCompletion = std::function<void(Result<std::string>)>;

    virtual ~DirectoryEndpoints() = default;
    virtual void fetchCertWithToken(const std::string& token, TextCompletion completion) = 0;
    // `all`: include the servers only testers may use.
    virtual void fetchDirectoryWithToken(const std::string& token, bool all,
                                         TextCompletion completion) = 0;
};

}  // namespace kova
