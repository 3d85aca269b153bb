// A file chooser that answers from a script and records what it was asked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/FileChooser.h"

namespace kova::test {

class ScriptedFileChooser final : public FileChooser {
  public:
    std::optional<std::string> chooseFile(const FileChooserSpec& request) override {
        requests.push_back(request);
        return answer;
    }
    std::optional<std::string> answer;  // none: the user cancels
    std::vector<FileChooserSpec> requests;
};

}  // namespace kova::test
