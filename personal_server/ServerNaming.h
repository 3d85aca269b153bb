// The personal server's name: the default made from the owner's first name, and the
// cleaning of a name the user typed.
#pragma once

#include <optional>
#include <string>

namespace kova {

inline constexpr std::size_t kServerNameMaxCharacters = 64;

// "<first word>’s Home VPN", or "Home VPN" when `fullName` has no word.
[[nodiscard]] std::string defaultServerNameFor(const std::string& fullName);

// The name trimmed of white space and line ends and cut to its first 64 characters
// (never inside a UTF-8 sequence); none when nothing is left.
[[nodiscard]] std::optional<std::string> cleanedServerName(const std::string& name);

// The account's full name from the system's user database (the first field of the
// comment), or empty.
[[nodiscard]] std::string systemFullUserName();

}  // namespace kova
