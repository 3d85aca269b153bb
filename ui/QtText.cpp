/*
 * Both conversions decode UTF-8; commandText then doubles each ampersand, so "A&B" becomes "A&&B".
 */
#include "ui/QtText.h"

namespace kova {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString commandText(const std::string& text) {
    QString shown = qs(text);
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return shown;
}

}  // namespace kova
