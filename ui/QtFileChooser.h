// The open panel as a Qt file dialog: one existing file of the allowed types.
#pragma once

#include "app/FileChooser.h"

namespace kova {

class QtFileChooser final : public FileChooser {
  public:
    std::optional<std::string> chooseFile(const FileChooserSpec& request) override;
};

}  // namespace kova
