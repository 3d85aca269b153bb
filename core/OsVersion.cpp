/*
 * Parses the kernel release from uname; numbers it cannot read stay 0.
 */
#include "core/OsVersion.h"

#include <sys/utsname.h>
#include <cstdio>

namespace kova {

OsVersion currentOsVersion() {
    OsVersion v;
    utsname u{};
    if (::uname(&u) == 0) std::sscanf(u.release, "%ld.%ld.%ld", &v.major, &v.minor, &v.patch);
    return v;
}

}  // namespace kova
