// The "✕" at the end of a profile label: a click counts when it lands at or beyond
// the width of the text before the last "✕", measured in the label's font.
#pragma once

#include <QFont>
#include <QString>

namespace kova {

[[nodiscard]] bool clickHitsExitMark(const QString& text, const QFont& font, double x);

}  // namespace kova
