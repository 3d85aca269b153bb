/*
 * Builds a read-only log view that fills a tool window, appends stamped lines to it and places the
 * panel next to another window. placeBeside works in frame coordinates: it finds the panel's frame
 * size, tries the right side, then the left, and finally clamps to the screen's available area.
 */
#include "ui/LogPanel.h"

#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "core/Localization.h"
#include "ui/Appearance.h"

namespace kova {

LogPanel::LogPanel(QWidget* parent) : QWidget(parent, Qt::Tool), view_(new QPlainTextEdit(this)) {
    setWindowTitle(QString::fromStdString(L("KOVA Log")));
    resize(600, 400);
    setMinimumSize(400, 200);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_->setReadOnly(true);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view_->document()->setDocumentMargin(8);
    QFont font = view_->font();
    font.setPixelSize(kFontPointSize);
    view_->setFont(font);
    layout->addWidget(view_);
}

void LogPanel::appendLine(const QString& time, const QString& text) {
    // The two-argument arg() fills both places in one pass, so a "%1" inside the log text stays as
    // written.
    QString line = QStringLiteral("[%1] %2").arg(time, text);
    // The view adds the line break itself.
    view_->appendPlainText(line);
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

void LogPanel::placeBeside(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    // Until it is first shown the panel's frame is unknown: the window's frame stands in.
    QRect own = frameGeometry();
    if (!isVisible() || own == geometry()) {
        const QMargins margins(
            window.geometry().left() - frame.left(), window.geometry().top() - frame.top(),
            frame.right() - window.geometry().right(), frame.bottom() - window.geometry().bottom());
        own = geometry().marginsAdded(margins);
    }
    // QRect's right() is left + width - 1, hence the + 1: a frame at x 100 and 320 wide has
    // right() 419, so the panel starts at 440, after a gap of 20.
    QPoint place(frame.right() + 1 + 20, frame.bottom() - own.height() + 1);
    const QScreen* screen = window.screen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        if (place.x() + own.width() > area.right() + 1) {
            place.setX(frame.left() - 20 - own.width());
        }
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires; a panel wider than the area then sits at its left edge.
        place.setX(std::clamp(place.x(), area.left(),
                              std::max(area.left(), area.right() + 1 - own.width())));
        place.setY(std::clamp(place.y(), area.top(),
                              std::max(area.top(), area.bottom() + 1 - own.height())));
    }
    // A window's position is its frame's.
    move(place);
}

}  // namespace kova
