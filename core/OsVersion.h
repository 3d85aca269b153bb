// The running system's major.minor.patch: on Linux the kernel release.
#pragma once

namespace kova {

struct OsVersion {
    long major = 0;
    long minor = 0;
    long patch = 0;
};

OsVersion currentOsVersion();

}  // namespace kova
