// The owner's name as the server's certificates know it: the common name of the
// account's client certificate, or a name made from the e-mail address.
#pragma once

#include <optional>
#include <string>

namespace kova {

// The subject common name of the certificate between the PEM markers of `pem`
// (characters outside the Base64 alphabet are skipped); none when there is no
// certificate or no name.
[[nodiscard]] std::optional<std::string> certificateCommonName(const std::string& pem);

// The address with every character but letters, digits, "@", ".", "_" and "-"
// replaced by "_".
[[nodiscard]] std::string sanitisedEmail(const std::string& email);

}  // namespace kova
