// Menu symbols by their names in the menus' tables, drawn from the desktop's icon
// theme where it has a matching icon (an empty icon otherwise).
#pragma once

#include <QIcon>
#include <string>

namespace kova {

[[nodiscard]] QIcon symbolIcon(const std::string& symbol);

}  // namespace kova
