// Checks and takes apart absolute http(s) URLs (libcurl's URL parser), so the backend
// client and the downloads reject malformed bases before anything is sent.
#pragma once

#include <optional>
#include <string>

namespace kova {

struct HttpUrlParts {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written; an IPv6 literal without brackets
    std::string port;    // empty when not written
    std::string path;    // "/" at least, still percent-encoded
    std::string query;   // without "?"; empty when none
    bool hasQuery = false;
};

// The parts of `url` when it is an absolute http or https URL with a host; else nothing.
// Spaces and other characters that a URL cannot hold make it invalid.
[[nodiscard]] std::optional<HttpUrlParts> parseHttpUrl(const std::string& url);

}  // namespace kova
