// kova-service-units: writes the systemd units of the root services into a folder
// ("kova-service-units DIR" makes DIR/<label>.service for each service). The package
// ships these files; the installer writes the same text at run time, so the two never
// differ: both come from installedServiceDefinitions() and systemdUnitText().
#include <cstdio>
#include <string>

#include "core/Files.h"
#include "platform/linux/SystemdServiceInstaller.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kova-service-units DIR\n");
        return 2;
    }
    const std::string folder = argv[1];
    if (!kova::makeDirectories(folder, 0755)) {
        std::fprintf(stderr, "kova-service-units: cannot create %s\n", folder.c_str());
        return 1;
    }
    for (const auto& service : kova::installedServiceDefinitions()) {
        const std::string path = kova::joinPath(folder, service.label + ".service");
        if (auto error = kova::writeFileAtomically(path, kova::systemdUnitText(service), 0644)) {
            std::fprintf(stderr, "kova-service-units: %s\n", error->message.c_str());
            return 1;
        }
    }
    return 0;
}
