/*
 * Accent, separator and track colours follow the palette and the shared appearance helpers at each
 * call, while green, orange and red are fixed.
 */
#include "ui/PickerColors.h"

#include <QApplication>
#include <QPalette>

#include "ui/Appearance.h"

namespace kova {

QColor picker_accentColor() {
    return QApplication::palette().color(QPalette::Highlight);
}

QColor picker_greenColor() {
    return QColor::fromRgbF(0.2f, 0.78f, 0.35f);
}

QColor picker_orangeColor() {
    return QColor::fromRgbF(1.0f, 0.62f, 0.04f);
}

QColor picker_redColor() {
    return QColor(Qt::red);
}

QColor picker_separatorColor() {
    return kova_separatorColor();
}

QColor picker_trackColor() {
    QColor color = kova_labelColor();
    // Replaces whatever alpha the label colour came with, so the track is 18% opaque.
    color.setAlphaF(0.18f);
    return color;
}

}  // namespace kova
