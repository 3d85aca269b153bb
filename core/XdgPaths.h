// Per-user base folders as the XDG base-directory rules define them.
#pragma once

#include <string>

namespace kova {

std::string homeDirectory();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string xdgConfigHome();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::string xdgDataHome();

}  // namespace kova
