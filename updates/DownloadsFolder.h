// Where a downloaded update lands: the user's Downloads folder, and a name in it that
// does not replace a file the user already has.
#pragma once

#include <optional>
#include <string>

namespace kova {

// XDG_DOWNLOAD_DIR from "<configHome>/user-dirs.dirs" when it names a folder other than
// the home folder itself and that folder exists, else "<home>/Downloads" when it exists;
// otherwise none.
[[nodiscard]] std::optional<std::string> downloadsFolderFrom(const std::string& home,
                                                             const std::string& configHome);
// The same for this user ($HOME, $XDG_CONFIG_HOME).
[[nodiscard]] std::optional<std::string> userDownloadsFolder();

// "<folder>/<name>" when nothing is there yet (not even a dangling link), else the first
// free of "<stem> (2)<ext>" ... "<stem> (99)<ext>"; none when all are taken.
[[nodiscard]] std::optional<std::string> unusedDownloadPath(const std::string& folder,
                                                            const std::string& name);

}  // namespace kova
