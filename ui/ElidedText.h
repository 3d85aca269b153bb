// Texts fitted to a fixed width with "…" where they would otherwise be cut: server names,
// e-mails, file names and error messages in windows that do not grow. Pure functions of
// the text and font; main thread (font metrics).
#pragma once

#include <QFont>
#include <QString>

namespace kova {

// `text` then `suffix` on one line of at most `width` pixels: the text is shortened with
// "…" so that the suffix ("  ✕", "  ▼") always shows whole.
QString elidedLine(const QString& text, const QFont& font, int width,
                   const QString& suffix = QString());

// `text` wrapped at word boundaries to `width`, at most `maxLines` lines (joined with
// line breaks); the last line ends in "…" when there was more.
QString elidedLines(const QString& text, const QFont& font, int width, int maxLines);

}  // namespace kova
