// A folder that belongs to this process's user alone (a root service's state folder),
// held open by descriptor. Everything below it is reached by names relative to that
// descriptor, one component at a time, and never through a link: a link or foreign
// folder planted anywhere on the way, or at the name being written, is refused and left
// as it is. Writes are atomic (temporary file, fsync, rename), with the mode set before
// any byte is written.
//
// Not thread-safe; move-only. Closes its descriptor when destroyed.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace kova {

class PrivateFolder {
  public:
    // Opens the folder at the absolute `path`, creating it (and missing parents) when
    // needed, and gives it `mode`. Refused when the last component is a link or not a
    // folder, or when it is owned by another user.
    [[nodiscard]] static Result<PrivateFolder> open(const std::string& path, mode_t mode = 0700);

    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    // Creates the folders of `relative` ("a/b") that are missing, with `mode`.
    [[nodiscard]] std::optional<Error> makeFolders(std::string_view relative, mode_t mode = 0755);
    // Writes `data` to the file `relative` ("keys/ca.crt"); its folders must exist.
    [[nodiscard]] std::optional<Error> writeFile(std::string_view relative, std::string_view data,
                                                 mode_t mode);
    // Removes `relative` and, when it is a folder, everything in it; links are removed,
    // never followed. Nothing there is no failure.
    [[nodiscard]] std::optional<Error> remove(std::string_view relative);

  private:
    explicit PrivateFolder(int fd) : fd_(fd) {}
    // The folder `relative` opened without following links (a new descriptor).
    [[nodiscard]] Result<int> openFolder(std::string_view relative) const;

    int fd_ = -1;
};

}  // namespace kova
