// A private folder (mode 0700, ours alone) that holds the copy of a downloaded package
// that is checked and then handed on, so the file the user's Downloads folder shows can
// be replaced at any time without changing what gets installed.
//
// Main queue only. Destroying the object closes its descriptors but keeps the files: the
// installer may still be reading the copy. Earlier runs' folders go with removeStale().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Error.h"

namespace kova {

class PrivateUpdateFolder {
  public:
    // Makes "<parent>/update-XXXXXX" with mode 0700 (the parent too, when missing).
    [[nodiscard]] static Result<std::unique_ptr<PrivateUpdateFolder>> create(
        const std::string& parent);
    // Removes every "update-*" folder in `parent` (links are removed, never followed).
    static void removeStale(const std::string& parent);

    ~PrivateUpdateFolder();
    PrivateUpdateFolder(const PrivateUpdateFolder&) = delete;
    PrivateUpdateFolder& operator=(const PrivateUpdateFolder&) = delete;

    const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const;

    // Copies the regular file at `source` into the folder as `name` (a link at `source`
    // is refused, an existing `name` too) and keeps the copy open. Returns the copy's
    // descriptor, which stays valid while this object lives; read it with pread.
    [[nodiscard]] Result<int> copyIn(const std::string& source, const std::string& name);

    // Deletes the folder and everything in it.
    void removeAll();

  private:
    explicit PrivateUpdateFolder(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::vector<int> open_;
};

}  // namespace kova
