/*
 * Turns a left-button release into callbacks: first openLink when a link is set, then onClick,
 * each only if assigned. One click can run both.
 */
#include "ui/ClickableLabel.h"

#include <QMouseEvent>

namespace kova {

ClickableLabel::ClickableLabel(QWidget* parent) : QLabel(parent) {
    // Texts come from outside (server names, error messages): never as markup.
    setTextFormat(Qt::PlainText);
}

void ClickableLabel::setLinkURL(std::optional<std::string> url) {
    linkURL_ = std::move(url);
    if (linkURL_) {
        setCursor(Qt::PointingHandCursor);
    } else {
        unsetCursor();
    }
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // A press dragged off the label before the release does not count as a click.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    if (linkURL_ && openLink) openLink(*linkURL_);
    if (onClick) onClick(event->position().toPoint());
}

}  // namespace kova
