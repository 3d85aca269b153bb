/*
 * Measures the text before the last "✕" and compares x with it; without a mark nothing hits.
 */
#include "ui/ExitMark.h"

#include <QFontMetricsF>

namespace kova {

bool clickHitsExitMark(const QString& text, const QFont& font, double x) {
    const qsizetype mark = text.lastIndexOf(QStringLiteral("✕"));
    if (mark < 0) return false;
    return x >= QFontMetricsF(font).horizontalAdvance(text.left(mark));
}

}  // namespace kova
