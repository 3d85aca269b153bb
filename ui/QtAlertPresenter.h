// Alerts as Qt message boxes, brought in front of every window and run modally: the
// first button is the default, with an optional "do not show again" checkbox, text
// field, and centred accessory lines with a link under the text.
#pragma once

#include "app/AlertPresenter.h"

#include <memory>

class QMessageBox;

namespace kova {

class QtAlertPresenter final : public AlertPresenter {
  public:
    AlertResponse runModalInFront(const AlertSpec& alert) override;

    // Builds the box without showing it; `runModalInFront` runs it. For tests.
    static std::unique_ptr<QMessageBox> build(const AlertSpec& alert);
};

}  // namespace kova
