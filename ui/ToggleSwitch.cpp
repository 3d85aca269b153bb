/*
 * Paints the switch from two drawn values, the knob's left edge and the track colour, which are
 * kept apart from the logical state and the target colour. The setters record the new state at
 * once, then either jump the drawn value or let an animation feed it through valueChanged, with a
 * repaint at each step. Mouse input changes none of this: a left press and release only produce a
 * travel distance for onRelease, and the owner answers through the setters.
 */
#include "ui/ToggleSwitch.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace kova {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QWidget(parent), knobX_(knobXFor(false)) {
    setFixedSize(kTrackWidth, kTrackHeight);
    setFocusPolicy(Qt::NoFocus);
    knobAnimation_.setDuration(kKnobAnimationMs);
    knobAnimation_.setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(&knobAnimation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) {
                         knobX_ = value.toDouble();
                         update();
                     });
    trackAnimation_.setDuration(kTrackAnimationMs);
    QObject::connect(&trackAnimation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) {
                         track_ = value.value<QColor>();
                         update();
                     });
}

double ToggleSwitch::knobXFor(bool on) {
    // Off gives 3; on gives 100 - 3 - 44 = 53, which leaves the same 3-point gap at the right
    // edge.
    return on ? kTrackWidth - kInset - kKnobSize : kInset;
}

void ToggleSwitch::setOn(bool on, bool animated) {
    on_ = on;
    // A running slide is stopped first, so that it cannot overwrite a knob position set directly
    // below.
    knobAnimation_.stop();
    if (animated) {
        // Starting from the drawn position, not from the opposite end, lets a change of mind in
        // mid-slide turn the knob round without a jump.
        knobAnimation_.setStartValue(knobX_);
        knobAnimation_.setEndValue(knobXFor(on));
        knobAnimation_.start();
    } else {
        knobX_ = knobXFor(on);
        update();
    }
}

void ToggleSwitch::setTrackColor(const QColor& color, bool animated) {
    trackTarget_ = color;
    trackAnimation_.stop();
    // track_ is an invalid colour until the first call, so there is nothing to blend from and the
    // first colour is applied at once even when animation is asked for.
    if (animated && track_.isValid()) {
        trackAnimation_.setStartValue(track_);
        trackAnimation_.setEndValue(color);
        trackAnimation_.start();
    } else {
        track_ = color;
        update();
    }
}

bool ToggleSwitch::isAnimating() const {
    return knobAnimation_.state() == QAbstractAnimation::Running ||
           trackAnimation_.state() == QAbstractAnimation::Running;
}

void ToggleSwitch::finishAnimations() {
    for (QVariantAnimation* animation : {&knobAnimation_, &trackAnimation_}) {
        // Moving to the last moment draws the end value and stops the animation.
        if (animation->state() == QAbstractAnimation::Running) {
            animation->setCurrentTime(animation->duration());
        }
    }
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_);
    painter.drawRoundedRect(QRectF(0, 0, kTrackWidth, kTrackHeight), kTrackHeight / 2.0,
                            kTrackHeight / 2.0);
    const QRectF knob(knobX_, (kTrackHeight - kKnobSize) / 2.0, kKnobSize, kKnobSize);
    // A soft shadow one point below the knob.
    for (int i = 3; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 18));
        // Three faint ellipses, 1.5, 1 and 0.5 points larger than the knob on each side, overlap
        // so that the shadow darkens towards the knob.
        painter.drawEllipse(knob.translated(0, 1).adjusted(-i * 0.5, -i * 0.5, i * 0.5, i * 0.5));
    }
    painter.setBrush(Qt::white);
    painter.drawEllipse(knob);
}

void ToggleSwitch::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressX_ = event->position().x();
}

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
    // A release counts only if a left press was recorded here first.
    if (event->button() != Qt::LeftButton || !pressX_) return;
    const double dx = event->position().x() - *pressX_;
    // The press is cleared before the callback runs, so each press is reported once at most; dx is
    // negative for a drag to the left.
    pressX_.reset();
    if (onRelease) onRelease(dx);
}

}  // namespace kova
