/*
 * Paints small symbols as vector shapes and returns them in one colour. tintedSymbol scales a
 * transparent pixmap to a 24-unit grid, lets drawSymbol lay down the shape in black, then replaces
 * the black with the wanted colour, using the shape as a mask. An unknown name draws nothing, so
 * its pixmap stays fully transparent.
 */
#include "ui/DrawnSymbols.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace kova {

namespace {

// Black on transparent in a 24-unit square.
void drawSymbol(QPainter& painter, const std::string& symbol) {
    QPen pen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (symbol == "desktopcomputer") {
        painter.drawRoundedRect(QRectF(2, 3, 20, 14), 2, 2);
        painter.drawLine(QPointF(12, 17), QPointF(12, 21));
        painter.drawLine(QPointF(7, 21.5), QPointF(17, 21.5));
    } else if (symbol == "trash") {
        painter.drawLine(QPointF(3, 6), QPointF(21, 6));
        painter.drawLine(QPointF(9, 6), QPointF(10, 3));
        painter.drawLine(QPointF(10, 3), QPointF(14, 3));
        painter.drawLine(QPointF(14, 3), QPointF(15, 6));
        painter.drawPolyline(
            QPolygonF({QPointF(5, 6), QPointF(6.5, 21), QPointF(17.5, 21), QPointF(19, 6)}));
        painter.drawLine(QPointF(10, 10), QPointF(10, 17));
        painter.drawLine(QPointF(14, 10), QPointF(14, 17));
    } else if (symbol == "exclamationmark.triangle.fill") {
        QPainterPath triangle;
        triangle.moveTo(12, 2);
        triangle.lineTo(23, 21);
        triangle.lineTo(1, 21);
        triangle.closeSubpath();
        painter.fillPath(triangle, Qt::black);
        // Clear mode makes strokes erase to transparent, which cuts the mark out of the triangle
        // whatever the pen's colour.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(12, 8.5), QPointF(12, 14));
        painter.drawPoint(QPointF(12, 17.5));
    }
}

}  // namespace

QPixmap tintedSymbol(const std::string& symbol, int size, const QColor& color) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // At size 16 and ratio 2 this is 32 by 32 device pixels; setting the ratio on the pixmap keeps
    // the painter's coordinates at 16.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    drawSymbol(painter, symbol);
    // Back to points before the fill: at size 16 the scaled rectangle would span only 16 × 16/24,
    // about 10.7 points, and the rest of the symbol would stay black.
    painter.resetTransform();
    // Keep the shape, take the colour (the warning's mark stays cut out).
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(0, 0, size, size), color);
    return pixmap;
}

}  // namespace kova
