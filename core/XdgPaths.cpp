/*
 * Finds per-user folders from the environment, falling back to places under the home folder, which
 * itself falls back to the password database and then to /tmp.
 */
#include "core/XdgPaths.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

#include "core/Files.h"

namespace kova {

namespace {
std::string absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    // A relative path counts as unset, like an empty one, so the current directory cannot change
    // the result.
    if (v && v[0] == '/') return v;
    return {};
}
}  // namespace

std::string homeDirectory() {
    if (auto home = absoluteEnv("HOME"); !home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::string xdgConfigHome() {
    if (auto v = absoluteEnv("XDG_CONFIG_HOME"); !v.empty()) return v;
    return joinPath(homeDirectory(), ".config");
}

std::string xdgDataHome() {
    if (auto v = absoluteEnv("XDG_DATA_HOME"); !v.empty()) return v;
    return joinPath(homeDirectory(), ".local/share");
}

}  // namespace kova
