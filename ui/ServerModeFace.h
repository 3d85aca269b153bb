// What the main window shows in personal-server mode, worked out from the server's
// status: the switch's title, colours and knob, and the message line.
#pragma once

#include <string>

#include "app/SharedTypes.h"
#include "ui/MainWindowActions.h"

namespace kova {

// The colours the face uses, named by their role.
enum class FaceColor { Secondary, Orange, Green, Yellow, IdleTrack };

struct ServerFace {
    std::string title;
    FaceColor titleColor;
    FaceColor trackColor;
    bool knobOn;
};

[[nodiscard]] ServerFace serverModeFace(const PersonalServerStatus& status);

struct FaceMessage {
    std::string text;
    MessageKind kind;
};

// The message line in server mode: the first matching row of the server message table.
[[nodiscard]] FaceMessage serverModeMessage(const PersonalServerStatus& status);

// The connection line in server mode; empty hides it.
[[nodiscard]] std::string serverModeConnectionLine(const PersonalServerStatus& status);

}  // namespace kova
