// Whether a key-material value from the directory (a "ca", "cert", "key" or
// "tls_crypt" text) may stand between an inline block's open and close lines of
// a tunnel configuration. A line of its own that opens or closes an inline block
// ("</ca>", "<connection>", any line starting with "<") would end the block
// early and turn the rest of the value into options; a NUL cuts the text short
// for whoever reads it next. PEM text never has either.
#pragma once

#include <string_view>

namespace kova {

// True when `value` holds no NUL and no line (broken at "\n" or "\r") whose first
// character other than blanks is "<".
[[nodiscard]] bool isSafeKeyMaterial(std::string_view value);

}  // namespace kova
