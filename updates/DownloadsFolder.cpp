/*
 * Finds an existing downloads folder, then a name in it that is not taken. The folder comes from
 * the user's XDG setting if that names a real directory, else from "Downloads" in the home folder.
 * Nothing is created: each step only inspects the file system, and an empty optional means no
 * choice is left.
 */
#include "updates/DownloadsFolder.h"

#include <sys/stat.h>

#include <sstream>

#include "core/Files.h"
#include "core/XdgPaths.h"

namespace kova {

namespace {

bool isFolder(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a directory counts as a folder.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool nothingAt(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself, so a dangling link still counts as something there.
    return ::lstat(path.c_str(), &info) != 0;
}

// The folder a user-dirs.dirs line names: XDG_DOWNLOAD_DIR="$HOME/..." or "/abs/path".
std::optional<std::string> configuredFolder(const std::string& text, const std::string& home) {
    std::istringstream lines(text);
    std::string line;
    std::optional<std::string> found;
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(lines, line)) {
        // The size test matters because the key itself ends in a quote: a line holding just the
        // key would otherwise pass its opening quote off as the closing one.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME/", 0) == 0) {
            // Skips the six characters of "$HOME/", so "$HOME/Files" becomes "Files" under the
            // home folder.
            found = joinPath(home, value.substr(6));
        } else if (!value.empty() && value.front() == '/') {
            found = value;
        } else {
            // The last matching line wins, so this also cancels a folder found on an earlier line.
            found = std::nullopt;  // "$HOME" alone turns the folder off
        }
    }
    return found;
}

}  // namespace

std::optional<std::string> downloadsFolderFrom(const std::string& home,
                                               const std::string& configHome) {
    if (auto text = readFile(joinPath(configHome, "user-dirs.dirs"))) {
        if (auto folder = configuredFolder(*text, home); folder && isFolder(*folder)) {
            return folder;
        }
    }
    std::string fallback = joinPath(home, "Downloads");
    if (isFolder(fallback)) return fallback;
    return std::nullopt;
}

std::optional<std::string> userDownloadsFolder() {
    return downloadsFolderFrom(homeDirectory(), xdgConfigHome());
}

std::optional<std::string> unusedDownloadPath(const std::string& folder, const std::string& name) {
    std::string first = joinPath(folder, name);
    if (nothingAt(first)) return first;
    std::size_t dot = name.rfind('.');
    // A name with no dot, or only a leading one, is all stem: ".notes" becomes ".notes (2)", while
    // "app.tar.gz" becomes "app.tar (2).gz".
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    const std::string stem = name.substr(0, dot);
    const std::string extension = name.substr(dot);
    for (int n = 2; n < 100; ++n) {
        std::string candidate = joinPath(folder, stem + " (" + std::to_string(n) + ")" + extension);
        if (nothingAt(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace kova
