// Where a program finds the compiled catalogues (<folder>/<lang>/LC_MESSAGES/kova.mo).
#pragma once

#include <string>

namespace kova {

// The installed catalogues (<data dir>/locale) when they are there, else the ones
// compiled in the build tree, so that a program run from its build speaks the language too.
[[nodiscard]] std::string defaultCatalogueDir();

}  // namespace kova
