// A few symbols drawn in one colour, for places that need them in a given colour
// whatever the desktop's icon theme has (themes draw them in many colours, or not at
// all): "desktopcomputer", "trash" and "exclamationmark.triangle.fill".
#pragma once

#include <QColor>
#include <QPixmap>
#include <string>

namespace kova {

// The symbol `size` points square in `color`; transparent for other names.
[[nodiscard]] QPixmap tintedSymbol(const std::string& symbol, int size, const QColor& color);

}  // namespace kova
