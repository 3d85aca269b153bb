/*
 * Passes the token and, for the directory, the `all` flag straight to the API endpoints; replies
 * and errors reach the caller's completion without translation here.
 */
#include "app/ApiDirectoryEndpoints.h"

namespace kova {

void ApiDirectoryEndpoints::fetchCertWithToken(const std::string& token,
                                               TextCompletion completion) {
    endpoints_.fetchCertWithToken(token, std::move(completion));
}

void ApiDirectoryEndpoints::fetchDirectoryWithToken(const std::string& token, bool all,
                                                    TextCompletion completion) {
    endpoints_.fetchDirectoryWithToken(token, all, std::move(completion));
}

}  // namespace kova
