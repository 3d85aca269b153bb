/*
 * Paints and sizes the small widgets of the personal-server screens and picks their colours. The
 * lamp, the box and the bar draw themselves from values fixed at construction; they have no
 * setters, so a changed status needs a new widget, which the window provides by rebuilding its
 * whole screen on each render. toneColor() turns a status tone into a colour to hand to them.
 */
#include "ui/PersonalServerWidgets.h"

#include <QApplication>
#include <QPainter>

#include "ui/Appearance.h"

namespace kova {

PSFlippedView::PSFlippedView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("personalServerContent"));
}

PSLinkButton::PSLinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    // An auto-default button in a dialog answers Return when it has the focus; a link should not.
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    QFont font = systemFont(kFontPointSize);
    font.setUnderline(true);
    setFont(font);
    setTextColor(this, kova_linkColor());
    // The text alone, without the button's padding, so it lines up with the prose.
    setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; text-align: left; }"));
    // Measured with the same font the button draws in, plus 2 pixels each way: text of 80 by 17
    // gives a button of 82 by 19. The size is fixed, so a text set later would not resize it.
    const QFontMetrics metrics(font);
    setFixedSize(metrics.horizontalAdvance(text) + 2, metrics.height() + 2);
}

PersonalServerLamp::PersonalServerLamp(const QColor& color, QWidget* parent)
    : QWidget(parent), color_(color) {
    setFixedSize(10, 10);
}

void PersonalServerLamp::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    // The half-pixel inset leaves a 9 by 9 circle inside the 10 by 10 widget, so its smoothed edge
    // is not cut off.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

PersonalServerPanelBox::PersonalServerPanelBox(QWidget* parent) : QWidget(parent) {}

void PersonalServerPanelBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kova_labelColor();
    fill.setAlphaF(0.04f);
    painter.setBrush(fill);
    painter.setPen(QPen(kova_separatorColor(), 1));
    // The 1-pixel pen is centred on the path. Insetting by half a pixel puts the whole line inside
    // the widget and on full pixels, so it stays sharp.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

PersonalServerProgressBar::PersonalServerProgressBar(int eighths, const QColor& color,
                                                     QWidget* parent)
    : QWidget(parent), eighths_(eighths), color_(color) {}

void PersonalServerProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track = QRectF(rect());
    const qreal radius = track.height() / 2;
    painter.setBrush(kova_idleTrackColor());
    painter.drawRoundedRect(track, radius, radius);
    // Zero or less leaves the empty track; a zero-width fill is not drawn.
    if (eighths_ <= 0) return;
    QRectF filled = track;
    // More than 8 counts as full. With 3 eighths on a track 200 wide, the fill is 75 wide.
    filled.setWidth(track.width() * std::min(eighths_, 8) / 8.0);
    painter.setBrush(color_);
    painter.drawRoundedRect(filled, radius, radius);
}

QColor accentColor() {
    return QApplication::palette().color(QPalette::Highlight);
}

QColor toneColor(PersonalServerTone tone) {
    switch (tone) {
        case PersonalServerTone::Green:
            return kova_connectedGreen();
        case PersonalServerTone::Orange:
            return kova_systemOrangeColor();
        case PersonalServerTone::Red:
            return kova_systemRedColor();
        case PersonalServerTone::Grey:
            return kova_systemGrayColor();
        case PersonalServerTone::Accent:
            // Accent leaves the switch for the return below, which also gives a colour for a value
            // outside the enum.
            break;
    }
    return accentColor();
}

}  // namespace kova
