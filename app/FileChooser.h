// Lets the user pick one file to open (an open panel). Main thread only; showing
// blocks the caller until the user confirms or cancels, like a modal panel.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kova {

struct FileChooserSpec {
    std::string title;
    // Extensions without the dot; only such files can be chosen.
    std::vector<std::string> allowedTypes;
};

class FileChooser {
  public:
    virtual ~FileChooser() = default;
    // The chosen file's absolute path; none when the user cancelled. One file, never
    // a folder.
    virtual std::optional<std::string> chooseFile(const FileChooserSpec& request) = 0;
};

}  // namespace kova
