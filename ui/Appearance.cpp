/*
 * Sets 14-pixel type on widget trees and menus, and supplies the fonts, colours and separator
 * lines the windows draw with. The two font functions recurse, one through child widgets and the
 * other through submenus, and both do nothing on a null pointer. Label, secondary label and link
 * colours are read from the application palette at each call, so a colour kept by a caller does
 * not follow a later theme change; the other colours are fixed values.
 */
#include "ui/Appearance.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace kova {

void KOVAApplyFontSize(QWidget* view) {
    if (!view) return;
    // Text editors start from the application font, which replaces a family or weight set on them
    // before. Other widgets keep theirs and are touched only if a font was set on them, since the
    // rest inherit.
    if (qobject_cast<QTextEdit*>(view) || qobject_cast<QPlainTextEdit*>(view)) {
        QFont font = QApplication::font();
        font.setPixelSize(kFontPointSize);
        view->setFont(font);
    } else if (view->testAttribute(Qt::WA_SetFont)) {
        QFont font = view->font();
        font.setPixelSize(kFontPointSize);
        view->setFont(font);
    }
    for (QObject* child : view->children()) {
        // Children that are windows of their own, such as dialogs, are skipped with all they
        // contain.
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) {
            KOVAApplyFontSize(widget);
        }
    }
}

void KOVAApplyMenuFont(QMenu* menu) {
    if (!menu) return;
    QFont font = QApplication::font("QMenu");
    font.setPixelSize(kFontPointSize);
    menu->setFont(font);
    for (QAction* action : menu->actions()) {
        if (action->menu()) KOVAApplyMenuFont(action->menu());
    }
}

void setTextColor(QWidget* widget, const QColor& color) {
    // Changes a copy of the widget's palette, so its other roles keep their colours.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QFrame* separatorLine() {
    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Plain);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::WindowText, kova_separatorColor());
    frame->setPalette(palette);
    return frame;
}

QFont systemFont(int points, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(points);
    font.setWeight(weight);
    return font;
}

QColor kova_systemGrayColor() {
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f);
}

QColor kova_systemOrangeColor() {
    return QColor::fromRgbF(1.0f, 0.5f, 0.0f);
}

QColor kova_systemRedColor() {
    return QColor::fromRgbF(1.0f, 0.0f, 0.0f);
}

QColor kova_separatorColor() {
    return QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.1f);
}

QColor kova_secondaryLabelColor() {
    return QApplication::palette().color(QPalette::PlaceholderText);
}

QColor kova_labelColor() {
    return QApplication::palette().color(QPalette::WindowText);
}

QColor kova_linkColor() {
    return QApplication::palette().color(QPalette::Link);
}

QColor kova_connectedGreen() {
    return QColor::fromRgbF(0.2f, 0.6f, 0.2f);
}

QColor kova_connectingYellow() {
    return QColor::fromRgbF(0.9f, 0.7f, 0.0f);
}

QColor kova_idleTrackColor() {
    QColor grey = kova_systemGrayColor();
    grey.setAlphaF(0.3f);
    return grey;
}

}  // namespace kova
