// What the application hands to the desktop: web pages to the browser (xdg-open) and a
// checked update package to the system's package manager.
//
// A ".deb" goes to "pkexec /usr/bin/apt-get install -y <path>": polkit asks the user to
// authorise, as the system installer asks for an administrator on other systems, and
// apt installs exactly the file named, with its dependencies. (xdg-open would hand a
// .deb to whatever the desktop associates with it, often an archive viewer.) Other
// package kinds go to xdg-open. Programs are run by absolute path with an argument
// vector on a thread of their own; the outcome goes to the system log.
#pragma once

#include <string>
#include <vector>

#include "app/UrlOpener.h"
#include "core/SystemLog.h"
#include "platform/linux/CommandRunner.h"
#include "updates/PackageInstaller.h"

namespace kova {

// Only "http://" and "https://" addresses are opened: xdg-open would also open a local
// file or run a handler for another scheme.
class XdgUrlOpener final : public UrlOpener {
  public:
    XdgUrlOpener(CommandRunner& runner, SystemLog& log) : runner_(runner), log_(log) {}
    void openURL(const std::string& url) override;

  private:
    CommandRunner& runner_;
    SystemLog& log_;
};

class SystemPackageInstaller final : public PackageInstaller {
  public:
    SystemPackageInstaller(CommandRunner& runner, SystemLog& log) : runner_(runner), log_(log) {}
    void installPackage(const std::string& packagePath) override;

    // The command that installs the package at `packagePath` (absolute).
    [[nodiscard]] static std::vector<std::string> installCommand(const std::string& packagePath);

  private:
    CommandRunner& runner_;
    SystemLog& log_;
};

}  // namespace kova
