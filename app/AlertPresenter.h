// Modal alerts brought in front of every window (runModalInFront). Main thread only;
// showing blocks the caller until the user answers, like a modal alert.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kova {

enum class AlertStyle { Informational, Warning, Critical };

// A borderless button drawn as an underlined link; activating it does not close the alert.
struct AlertLink {
    std::string text;
    std::function<void()> activate;
};

struct AlertSpec {
    std::string title;
    std::string text;                  // informative text, may be empty
    std::vector<std::string> buttons;  // first is the default; none means one "OK"
    AlertStyle style = AlertStyle::Warning;
    std::optional<std::string> suppressionText;       // a "do not show again" checkbox
    std::optional<std::string> textFieldInitial;      // an editable text field
    std::optional<std::string> textFieldPlaceholder;  // shown greyed while the field is empty
    // A symbol shown large in place of the style's icon (red in a Critical alert).
    std::optional<std::string> symbol;
    // An accessory area under the text: these lines stacked and centred, then the link.
    std::vector<std::string> accessoryLines;
    std::optional<AlertLink> accessoryLink;
};

struct AlertResponse {
    int button = 0;  // index into AlertSpec::buttons
    bool suppressionChecked = false;
    std::string fieldText;
};

class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    virtual AlertResponse runModalInFront(const AlertSpec& alert) = 0;
};

}  // namespace kova
