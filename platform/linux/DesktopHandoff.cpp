/*
 * Checks a web address or package path, picks the program that handles it, and runs that program
 * on a detached thread, where a failed start or a nonzero exit goes to the log and the caller gets
 * no answer.
 */
#include "platform/linux/DesktopHandoff.h"

#include <thread>

namespace kova {

namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kAptGet = "/usr/bin/apt-get";

// The size test comes first because the subtraction below would wrap around for a text shorter
// than the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs the command without holding up the caller (the installer may wait for the user's
// password for minutes); the runner and log outlive the process's work.
void runDetached(CommandRunner& runner, SystemLog& log, std::vector<std::string> argv) {
    // The thread owns its argv, since this function returns before the command ends; runner and
    // log are only referenced.
    std::thread([&runner, &log, argv = std::move(argv)] {
        CommandOutcome outcome = runner.run(argv);
        if (!outcome.started) {
            log.write("KOVA: could not start " + argv.front());
        } else if (outcome.exitStatus != 0) {
            log.write("KOVA: " + argv.front() + " exited with status " +
                      std::to_string(outcome.exitStatus));
        }
    }).detach();
}

}  // namespace

void XdgUrlOpener::openURL(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
        log_.write("KOVA: not opening a page without a web address");
        return;
    }
    runDetached(runner_, log_, {kXdgOpen, url});
}

std::vector<std::string> SystemPackageInstaller::installCommand(const std::string& packagePath) {
    if (endsWith(packagePath, ".deb")) return {kPkexec, kAptGet, "install", "-y", packagePath};
    return {kXdgOpen, packagePath};
}

void SystemPackageInstaller::installPackage(const std::string& packagePath) {
    // This also keeps out a leading dash or a bare name, which apt-get would take for an option or
    // for a package from its archives.
    if (packagePath.empty() || packagePath.front() != '/') {
        log_.write("KOVA: not installing a package without an absolute path");
        return;
    }
    runDetached(runner_, log_, installCommand(packagePath));
}

}  // namespace kova
