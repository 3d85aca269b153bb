// Recording stand-ins for what the update operations hand outward: the installer (it
// reads the package when it is handed over, as a real installer would) and the browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/UrlOpener.h"
#include "core/Files.h"
#include "updates/PackageInstaller.h"

namespace kova::test {

class RecordingInstaller final : public PackageInstaller {
  public:
    struct HandOn {
        std::string path;
        std::optional<std::string> content;  // as read at hand-over
    };
    void installPackage(const std::string& packagePath) override {
        handedOn.push_back({packagePath, readFile(packagePath)});
    }
    std::vector<HandOn> handedOn;
};

class RecordingUrlOpener final : public UrlOpener {
  public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

}  // namespace kova::test
