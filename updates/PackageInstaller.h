// Hands a checked update package to the system to install. The package is a private
// copy nobody else can write (see PrivateUpdateFolder); the call returns at once and
// the installation runs on without the application waiting for it.
#pragma once

#include <string>

namespace kova {

class PackageInstaller {
  public:
    virtual ~PackageInstaller() = default;
    // Main queue. `packagePath` is absolute.
    virtual void installPackage(const std::string& packagePath) = 0;
};

}  // namespace kova
