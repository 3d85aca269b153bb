// Text from outside (server names, e-mail addresses, error texts from the backend) on
// its way to a terminal. A terminal obeys escape sequences in what it prints: a
// directory entry could retitle the window, move the cursor, overwrite earlier lines
// or, on some terminals, answer back into the input. Everything that is not plain
// printable text is removed here.
#pragma once

#include <string>
#include <string_view>

namespace kova {

enum class LineBreaks { Remove, Keep };

// `text` without escape sequences (ESC, CSI, OSC, DCS and their C1 forms, each with
// its parameters), without other control characters (C0, DEL, C1), with each byte
// that is not valid UTF-8 replaced by U+FFFD. Tabs become spaces; line feeds stay only
// with LineBreaks::Keep.
[[nodiscard]] std::string terminalSafeText(std::string_view text,
                                           LineBreaks breaks = LineBreaks::Remove);

}  // namespace kova
