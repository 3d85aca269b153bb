/*
 * Makes a uniquely named folder with mkdtemp and deletes its tree on destruction; if creation
 * fails, path_ stays empty and nothing is removed.
 */
#include "tests/support/TempDir.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

namespace kova::test {

TempDir::TempDir() {
    char templ[] = "/tmp/kvt.XXXXXX";
    if (const char* made = ::mkdtemp(templ)) path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

}  // namespace kova::test
