/*
 * Looks count texts up in the "kova" gettext domain.
 */
#include "core/CountText.h"

#include <libintl.h>

namespace kova {

std::string LN(const char* singular, const char* plural, unsigned long n) {
    return ::dngettext("kova", singular, plural, n);
}

}  // namespace kova
