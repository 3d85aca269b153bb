#include "ui/LogPanel.h"

#include <QScrollBar>
#include <QVBoxLayout>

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
    QString line = QStringLiteral("[%1] %2").arg(time, text);
    // The view adds the line break itself.
    view_->appendPlainText(line);
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

void LogPanel::placeBeside(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect own = frameGeometry();
    move(frame.right() + 1 + 20, frame.bottom() - own.height() + 1);
}

}  // namespace kova
