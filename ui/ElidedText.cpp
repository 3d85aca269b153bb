/*
 * Cuts text to a pixel width, on one line with a protected suffix or on several wrapped lines. The
 * multi-line function lays the text out line by line until one line too many appears, then
 * rebuilds the last allowed line from the remaining text.
 */
#include "ui/ElidedText.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <QTextOption>

namespace kova {

QString elidedLine(const QString& text, const QFont& font, int width, const QString& suffix) {
    const QFontMetrics metrics(font);
    // With width 100 and a 20-pixel suffix the text gets 80; a suffix wider than the line leaves
    // 0, not a negative width.
    const int room = std::max(0, width - metrics.horizontalAdvance(suffix));
    return metrics.elidedText(text, Qt::ElideRight, room) + suffix;
}

QString elidedLines(const QString& text, const QFont& font, int width, int maxLines) {
    if (maxLines < 1) return {};
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    bool more = false;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With maxLines 3, a fourth line proves there is more and is not collected.
        if (lines.size() == maxLines) {
            more = true;
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // A text that fits is left to the label's own wrapping.
    if (!more) return text;
    // The last line shown takes the rest, cut with "…".
    const int restStart = layout.lineAt(maxLines - 1).textStart();
    lines.back() =
        QFontMetrics(font).elidedText(text.mid(restStart).simplified(), Qt::ElideRight, width);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace kova
