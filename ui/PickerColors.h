// The server picker's colours, each with its fallback.
#pragma once

#include <QColor>

namespace kova {

QColor picker_accentColor();
QColor picker_greenColor();
QColor picker_orangeColor();
QColor picker_redColor();
QColor picker_separatorColor();
QColor picker_trackColor();

}  // namespace kova
