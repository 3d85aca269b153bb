// How the controller's UTF-8 texts enter Qt: every widget, menu and alert takes its
// words through these two, so a text is shown exactly as the controller wrote it.
// Pure functions; any thread.
#pragma once

#include <QString>
#include <string>

namespace kova {

// For labels, fields, titles and tool tips, which show "&" as it is.
QString qs(const std::string& text);

// For buttons, check boxes, menu items and menu titles, where Qt reads "&" as the mark
// of a keyboard mnemonic (and hides it): every "&" is doubled so it is shown and none
// becomes a shortcut ("Disconnect & Switch", a server named "Bits & Bytes").
QString commandText(const std::string& text);

}  // namespace kova
