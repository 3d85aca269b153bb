/*
 * Builds the address of the web site's account page, with the web token as an escaped query value
 * when there is one.
 */
#include "account/AccountPages.h"

namespace kova {

namespace {

// RFC 3986 unreserved characters stay as they are; every other byte is escaped.
std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps both kHex indexes within 0 to 15: byte 0xC3 gives 12 and 3, so
    // "%C3".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string accountPageURL(const std::string& siteURL, const std::optional<std::string>& webToken) {
    // An empty token counts as none, so the address never ends in a bare "?t=".
    if (webToken && !webToken->empty())
        return siteURL + "/account.php?t=" + percentEncoded(*webToken);
    return siteURL + "/account.php";
}

}  // namespace kova
