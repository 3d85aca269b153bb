/*
 * Has libcurl parse the URL, then copies the parts into plain strings, so the result does not
 * depend on the libcurl handle, which is freed on return.
 */
#include "api/HttpUrl.h"

#include <curl/curl.h>

#include <memory>

namespace kova {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the text, so it is copied and then released with curl_free(). A part the URL
// lacks gives nothing, and the caller picks the default.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::optional<HttpUrlParts> parseHttpUrl(const std::string& text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // The flag lets libcurl accept schemes it does not support itself; the scheme comparison below
    // then decides.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return std::nullopt;
    }
    HttpUrlParts parts;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty() || (*scheme != "http" && *scheme != "https")) {
        return std::nullopt;
    }
    parts.scheme = *scheme;
    parts.host = *host;
    // "[::1]" becomes "::1".
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    parts.port = part(url.get(), CURLUPART_PORT).value_or("");
    parts.path = part(url.get(), CURLUPART_PATH).value_or("/");
    if (auto query = part(url.get(), CURLUPART_QUERY)) {
        parts.query = *query;
        parts.hasQuery = true;
    }
    return parts;
}

}  // namespace kova
