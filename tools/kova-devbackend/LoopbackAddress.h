// Which addresses count as this machine only: 127.0.0.0/8, ::1 and IPv4-mapped
// 127.0.0.0/8. Text that is not an IP literal never counts (names are not looked up).
#pragma once

#include <string>

namespace kova::devbackend {

[[nodiscard]] bool isIpLiteral(const std::string& text);
[[nodiscard]] bool isLoopbackAddress(const std::string& ipLiteral);

}  // namespace kova::devbackend
