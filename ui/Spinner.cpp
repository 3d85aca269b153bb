/*
 * Draws twelve short strokes around the centre in graded opacity, and moves the gradient on by one
 * stroke every 80 ms. The timer is the whole running state: start and stop switch it and ask for a
 * repaint, which draws nothing once it is inactive.
 */
#include "ui/Spinner.h"

#include <QPainter>

#include "ui/Appearance.h"

namespace kova {

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
}

void Spinner::start() {
    timer_.start();
    update();
}

void Spinner::stop() {
    timer_.stop();
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    if (!timer_.isActive()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor color = kova_labelColor();
        // Adding 12 keeps the operand of % non-negative. At step_ 3, stroke 3 gets alpha 0.15 and
        // stroke 2 the highest, about 0.93.
        color.setAlphaF(0.15f + 0.85f * static_cast<float>((i + 12 - step_) % 12) / 12.0f);
        painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, 3.5), QPointF(0, 7));
        painter.rotate(30);
    }
}

}  // namespace kova
