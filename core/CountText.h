// Texts that hold a count, looked up with both English forms (gettext's plural lookup).
#pragma once

#include <string>

namespace kova {

// The translation of a count text for `n`: the catalogue's plural rule picks the form
// (Russian has three); without a translation, `singular` when n is 1, else `plural`
// (the same text twice where the English reads the same for every count).
std::string LN(const char* singular, const char* plural, unsigned long n);

}  // namespace kova
