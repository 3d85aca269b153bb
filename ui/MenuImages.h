// Images drawn in code: the menu button's three bars, the logo, and the tray's "VPN".
#pragma once

#include <QColor>
#include <QPixmap>

namespace kova {

// 20 × 20: three 16 × 2 bars with radius 1 at heights 3, 9 and 15.
QPixmap menuBarsImage(const QColor& color);
// The application's logo, `size` points square.
QPixmap logoImage(int size);
// The tray icon: the word "VPN" in 13-point medium type, green (0.2, 0.7, 0.2) while
// connected, else in `idleColor`.
QPixmap statusItemImage(bool connected, const QColor& idleColor, int size = 32);

}  // namespace kova
