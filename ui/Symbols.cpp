/*
 * Maps a symbol name through a fixed table to an icon theme name and asks Qt for that icon.
 */
#include "ui/Symbols.h"

#include <map>

namespace kova {

QIcon symbolIcon(const std::string& symbol) {
    // The freedesktop icon names closest to each symbol.
    static const std::map<std::string, const char*> names = {
        {"bolt.fill", "network-vpn"},
        {"bolt.slash.fill", "network-offline"},
        {"gearshape", "preferences-system"},
        {"arrow.triangle.2.circlepath", "view-refresh"},
        {"person.crop.circle", "avatar-default"},
        {"doc.text", "text-x-generic"},
        {"globe", "applications-internet"},
        {"desktopcomputer", "computer"},
        {"info.circle", "help-about"},
        {"rectangle.portrait.and.arrow.right", "system-log-out"},
    };
    const auto it = names.find(symbol);
    // A name outside the table gives a null icon, the same result as a theme without the icon, so
    // callers need only one isNull test.
    if (it == names.end()) return {};
    return QIcon::fromTheme(QString::fromLatin1(it->second));
}

}  // namespace kova
