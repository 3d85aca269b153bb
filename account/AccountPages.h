// Addresses of the account's pages on the web site.
#pragma once

#include <optional>
#include <string>

namespace kova {

// "<site>/account.php?t=<web token>", or the bare page without a token. The token is
// percent-encoded, so whatever the backend sends stays one query value.
[[nodiscard]] std::string accountPageURL(const std::string& siteURL,
                                         const std::optional<std::string>& webToken);

}  // namespace kova
