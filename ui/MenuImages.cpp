/*
 * Paints three small pictures in code, each on a transparent pixmap filled before its painter
 * starts, since new pixmap contents are undefined. Shapes scale with the requested side, apart
 * from the fixed 20 × 20 menu bars. QPixmap and QApplication::font() need a running QApplication.
 */
#include "ui/MenuImages.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace kova {

QPixmap menuBarsImage(const QColor& color) {
    QPixmap image(20, 20);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // The bars cover y 3–5, 9–11 and 15–17, which leaves 3 clear above and below.
    for (int y : {3, 9, 15}) painter.drawRoundedRect(QRectF(2, y, 16, 2), 1, 1);
    return image;
}

QPixmap logoImage(int size) {
    QPixmap image(size, size);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A shield in the connected green with a white key-hole.
    QPainterPath shield;
    // Kept as double so each outline point is a fraction of the side, without integer rounding.
    const double s = size;
    shield.moveTo(s * 0.5, s * 0.04);
    shield.lineTo(s * 0.9, s * 0.18);
    shield.cubicTo(s * 0.9, s * 0.62, s * 0.72, s * 0.84, s * 0.5, s * 0.96);
    shield.cubicTo(s * 0.28, s * 0.84, s * 0.1, s * 0.62, s * 0.1, s * 0.18);
    shield.closeSubpath();
    painter.fillPath(shield, QColor::fromRgbF(0.2f, 0.6f, 0.2f));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(s * 0.5, s * 0.42), s * 0.1, s * 0.1);
    // Starts at 0.45, inside the circle that ends at 0.52, so both join into one shape.
    painter.drawRoundedRect(QRectF(s * 0.46, s * 0.45, s * 0.08, s * 0.25), s * 0.03, s * 0.03);
    return image;
}

// The text is size * 9 / 22 pixels in whole numbers: 32 gives 13, while 12 would give 4 and is
// raised to 6.
QPixmap statusItemImage(bool connected, const QColor& idleColor, int size) {
    QPixmap image(size, size);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = QApplication::font();
    font.setWeight(QFont::Medium);
    // Fit the word into the icon whatever its pixel size.
    font.setPixelSize(std::max(6, size * 9 / 22));
    painter.setFont(font);
    painter.setPen(connected ? QColor::fromRgbF(0.2f, 0.7f, 0.2f) : idleColor);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("VPN"));
    return image;
}

}  // namespace kova
