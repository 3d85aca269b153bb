// The "KOVA Log" panel: a resizable tool window with the application log, each line
// "[HH:mm:ss.SSS] text". Main thread only.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

namespace kova {

class LogPanel final : public QWidget {
  public:
    explicit LogPanel(QWidget* parent);
    // Appends one line stamped with `time` (already formatted) and scrolls to the end.
    void appendLine(const QString& time, const QString& text);
    [[nodiscard]] QString text() const { return view_->toPlainText(); }
    // 20 points to the right of `window`, bottom edges level, then moved so that the whole
    // panel with its frame lies on the window's screen (left of the window when there is no
    // room on its right).
    void placeBeside(const QWidget& window);

  private:
    QPlainTextEdit* view_;
};

}  // namespace kova
