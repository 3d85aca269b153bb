// Pictures of a window as a user sees it, for the picture tool and the picture tour:
// the window's switch at rest, and a pop-up (the server picker) drawn over the window
// where it stands on the screen. Main thread only.
#pragma once

#include <QPixmap>

class QWidget;

namespace kova {

class MainWindow;

// The window with its switch animations run to their end first.
[[nodiscard]] QPixmap settledPicture(MainWindow& window);

// The settled window with `popup` drawn over it at its place on the screen; the picture
// grows to hold a pop-up that reaches past the window's edges (the rest is transparent).
[[nodiscard]] QPixmap settledPictureWithPopup(MainWindow& window, QWidget& popup);

// Any window as it is now, with `popup` (a menu, an alert) drawn over it in the same way.
[[nodiscard]] QPixmap pictureWithPopup(QWidget& window, QWidget& popup);

}  // namespace kova
