// The shared look of the windows and menus: 14-point type, menu fonts, and the
// colours with their fallbacks (Qt has no system orange or separator colour, so the
// plain colours stand in).
#pragma once

#include <QColor>
#include <QFont>

class QFrame;
class QMenu;
class QWidget;

namespace kova {

// Sizes are in the window's points, which Qt calls (device-independent) pixels: a
// 14-point font here is 14 pixels high, so text fits the window's point metrics.
inline constexpr int kFontPointSize = 14;

// Gives a whole widget tree 14-point type, keeping family, weight and style.
void KOVAApplyFontSize(QWidget* view);
// Gives a menu and all its submenus the 14-point menu font.
void KOVAApplyMenuFont(QMenu* menu);
// Sets the colour a label or button draws its text in.
void setTextColor(QWidget* widget, const QColor& color);
// A thin horizontal rule in the separator colour.
QFrame* separatorLine();
// The 14-point (or `points`) system font.
QFont systemFont(int points, QFont::Weight weight = QFont::Normal);

QColor kova_systemGrayColor();
QColor kova_systemOrangeColor();
QColor kova_systemRedColor();
QColor kova_separatorColor();
QColor kova_secondaryLabelColor();
QColor kova_labelColor();
QColor kova_linkColor();

// Main window colours.
QColor kova_connectedGreen();
QColor kova_connectingYellow();
QColor kova_idleTrackColor();

}  // namespace kova
