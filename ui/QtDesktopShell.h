// The windowed desktop application's shell (see app/DesktopShell.h). Kept free of Qt
// headers so that the composition root can choose a shell without them.
#pragma once

#include <memory>

#include "app/DesktopShell.h"
#include "core/SystemLog.h"

namespace kova {

// Whether a display is there to show windows on: an X or Wayland display, or a Qt
// platform chosen explicitly (QT_QPA_PLATFORM, such as "offscreen").
[[nodiscard]] bool desktopDisplayAvailable();

// Creates the QApplication (once per process); `argc` and `argv` must outlive it.
[[nodiscard]] std::unique_ptr<DesktopShell> makeDesktopShell(int& argc, char** argv,
                                                             SystemLog& log);

}  // namespace kova
