// Text from outside (a peer's program path, a server's name) made safe to put on
// a log line: a newline in it could otherwise forge a line of its own, and escape
// sequences could rewrite a terminal showing the log.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// Control characters (below 0x20 and 0x7f) as "\n", "\r", "\t" or "\xNN", and the
// backslash doubled, so an escaped text reads back unambiguously. Other bytes,
// UTF-8 included, are kept.
[[nodiscard]] std::string escapeControlCharacters(std::string_view text);

}  // namespace kova
