/*
 * Builds a small numeric locale with the system's locale compiler and switches the process to it.
 * The constructor writes the source into the temporary folder, compiles it there, points LOCPATH
 * at that folder and selects the locale; a failure on the way leaves available_ false. The setting
 * is process-wide, so two of these objects must not overlap.
 */
#include "tests/support/CommaDecimalLocale.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "core/Files.h"

extern char** environ;

namespace kova::test {

namespace {
constexpr const char* kLocaledef = "/usr/bin/localedef";
// Serves as both the output folder's name and the name given to setlocale, which looks it up under
// LOCPATH; the two must stay equal.
constexpr const char* kName = "xx_XX.UTF-8";

// Only the numeric category: enough for printf, and quick to compile.
constexpr const char* kSource =
    "LC_NUMERIC\n"
    "decimal_point \"<U002C>\"\n"
    "thousands_sep \"<U002E>\"\n"
    "grouping 3;3\n"
    "END LC_NUMERIC\n";

bool compileLocale(const std::string& source, const std::string& output) {
    if (::access(kLocaledef, X_OK) != 0) return false;
    // posix_spawn takes non-const `char*` arguments, hence writable strings that live until the
    // call.
    std::string force = "-c", input = "-i", charmap = "-f", utf8 = "UTF-8";
    std::string sourceArg = source, outputArg = output;
    char* argv[] = {const_cast<char*>(kLocaledef),
                    force.data(),
                    input.data(),
                    sourceArg.data(),
                    charmap.data(),
                    utf8.data(),
                    outputArg.data(),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Missing categories are reported as warnings; they are expected here.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kLocaledef, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // Retried when a signal interrupts the wait, so that the output is not checked before the
    // compiler has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // With -c the locale is written even though the warnings make the status 1.
    return fileExists(output + "/LC_NUMERIC");
}
}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
    const std::string source = dir_.file("comma.src");
    // A true result is an error here.
    if (writeFileAtomically(source, kSource, 0600)) return;
    if (!compileLocale(source, dir_.file(kName))) return;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    available_ = std::setlocale(LC_NUMERIC, kName) != nullptr;
}

CommaDecimalLocale::~CommaDecimalLocale() {
    // Goes to "C", not to the locale set before. dir_ is removed only after this body has run.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
}

}  // namespace kova::test
