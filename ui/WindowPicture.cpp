/*
 * Grabs widgets into pixmaps, first finishing the switch's animations where a settled picture is
 * wanted. For a pop-up, both grabs are painted onto one canvas that covers the two rectangles.
 */
#include "ui/WindowPicture.h"

#include <QPainter>

#include "ui/MainWindow.h"
#include "ui/ToggleSwitch.h"

namespace kova {

QPixmap settledPicture(MainWindow& window) {
    window.toggle().finishAnimations();
    return window.grab();
}

QPixmap settledPictureWithPopup(MainWindow& window, QWidget& popup) {
    window.toggle().finishAnimations();
    return pictureWithPopup(window, popup);
}

QPixmap pictureWithPopup(QWidget& window, QWidget& popup) {
    const QPixmap windowImage = window.grab();
    const QPixmap popupImage = popup.grab();
    // Both in the window's coordinates.
    const QRect windowRect(QPoint(0, 0), window.size());
    const QRect popupRect(window.mapFromGlobal(popup.mapToGlobal(QPoint(0, 0))), popup.size());
    const QRect whole = windowRect.united(popupRect);
    const qreal ratio = windowImage.devicePixelRatio();
    // The canvas is sized in device pixels; setting its ratio next lets the painter work in the
    // window's logical coordinates.
    QPixmap picture(whole.size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    // Shifts by the union's corner: a pop-up starting at x = -20 puts the window at x = 20 and the
    // pop-up at 0.
    painter.drawPixmap(windowRect.topLeft() - whole.topLeft(), windowImage);
    painter.drawPixmap(popupRect.topLeft() - whole.topLeft(), popupImage);
    painter.end();
    return picture;
}

}  // namespace kova
